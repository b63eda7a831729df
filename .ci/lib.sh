# Sourced by each step of CI (.ci/STEP), which .ci/run runs in turn and a CI
# engine's job runs alone, with the same arguments: the logic lives here
# once. A step records its verdict and seconds, however it ends, in
# build-ci/steps/NAME.json, for build-ci/summary.json, with what it `said`
# of its result and any `figures` it measured (a JSON object); a step that
# could not run for a reason not vornak's sets verdict="not run" and says
# why.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

jobs=$(nproc)
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$jobs}
export CTEST_PARALLEL_LEVEL=${CTEST_PARALLEL_LEVEL:-$jobs}
logs=build-ci/logs
mkdir -p "$logs" build-ci/steps
verdict= said= figures= step_start=$SECONDS

# The step's record, named by `record_as` (default: the script and its
# arguments).
json_string() {
  local text=${1//\\/\\\\}
  text=${text//\"/\\\"} text=${text//$'\n'/\\n} text=${text//$'\t'/\\t}
  printf '"%s"' "${text//[$'\001'-$'\037']/ }"
}
record() {
  local status=$? name=${record_as:-$(basename "$0")${1:+ $*}} file
  # A file's name has a limit that a step given every preset passes.
  file=${name//[^A-Za-z0-9_.-]/_}
  ((${#file} <= 100)) || file=${file:0:80}-$(cksum <<<"$name" | cut -d' ' -f1)
  [[ -n $verdict ]] || verdict=$( ((status == 0)) && echo passed || echo failed)
  printf '{"name": %s, "verdict": %s, "seconds": %d, "said": %s, "figures": %s}\n' \
    "$(json_string "$name")" "$(json_string "$verdict")" $((SECONDS - step_start)) \
    "$(json_string "$said")" "${figures:-null}" >"build-ci/steps/$file.json"
  return $status
}
trap 'record "$@"' EXIT

# Fails when a CTest run in the log skipped a test or ran none.
tested_everything() {
  if grep -q '\*\*\*Skipped\|tests did not run\|No tests were found' "$1"; then
    grep '\*\*\*Skipped\|skipped:\|No tests were found' "$1" >&2 || true
    echo "$1: some tests were skipped, or none ran" >&2
    return 1
  fi
}
