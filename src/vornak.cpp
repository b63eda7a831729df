// vornak: runs a fixed table of multiplications through a routine built from
// addition alone and writes each product to standard output, one per line.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace {

// Long enough for the longest 32-bit numeral, -2147483648: every value fits,
// so the field never widens.
constexpr int field_width = std::numeric_limits<std::int32_t>::digits10 + 2;

// The program exists to make this routine run, so no optimiser may fold the
// table into constants, inline the routine, or turn its recursion into a loop
// (which then becomes a multiply). Every call, from the driver and from the
// routine itself, goes through a volatile pointer: the compiler must load the
// target afresh and cannot know what it calls, so each entry really happens
// with its own operands, nested as deep as the recursion goes, and the only
// arithmetic left to it is the addition written here.
using product_fn = std::int32_t (*)(std::int32_t, std::int32_t);

std::int32_t mtimesn(std::int32_t m, std::int32_t n) {
  if (n == 0 || m == 0) {
    return 0;
  }
  if (n == 1) {
    return m;
  }
  if (m == 1) {
    return n;
  }
  product_fn volatile const self = &mtimesn;
  return self(m, n - 1) + m;
}

const char *reason(int error) {
  return error != 0 ? std::strerror(error) : "short write";
}

// The run is over whatever happens here, so a failure to report it is not
// reported in turn. The report leaves in one write, so that nothing another
// writer sends to the same place can land inside it: printed straight to an
// unbuffered stream, it would leave in pieces where the C library formats
// into a small buffer of its own (WASI's, like musl, 80 bytes at a time).
[[noreturn]] void fail_write(int row, int rows, const char *what, int error) {
  // Many times the longest report, whatever words the C library has.
  std::array<char, 512> report{};
  const int length = std::snprintf(
      report.data(), report.size(),
      "\nraised write error (%s) : standard output, row %d of %d, %s\n",
      reason(error), row, rows, what);
  if (length > 0) {
    static_cast<void>(std::fwrite(
        report.data(), 1,
        std::min(static_cast<std::size_t>(length), report.size() - 1), stderr));
  }
  std::exit(EXIT_FAILURE);
}

// Writes `value` right-justified in the integer field, as one write.
bool put_integer(std::int32_t value) {
  std::array<char, field_width> field{};
  char *const begin = field.data();
  char *const end = std::next(begin, field_width);
  // Cannot fail: the field holds the longest numeral.
  char *const digits_end = std::to_chars(begin, end, value).ptr;
  const std::ptrdiff_t padding = std::distance(digits_end, end);
  std::copy_backward(begin, digits_end, end);
  std::fill_n(begin, padding, ' ');
  errno = 0;
  return std::fwrite(begin, 1, field.size(), stdout) == field.size();
}

bool new_line() {
  errno = 0;
  return std::fputc('\n', stdout) != EOF;
}

void vornak() {
  struct operands {
    std::int32_t m;
    std::int32_t n;
  };
  constexpr std::array<operands, 5> table{
      {{5, 0}, {0, 23}, {5, 4}, {5, 1}, {1, 17}}};
  constexpr int rows = table.size();

  product_fn volatile const product = &mtimesn;
  int row = 0;
  for (const operands &entry : table) {
    ++row;
    const std::int32_t result = product(entry.m, entry.n);
    if (!put_integer(result)) {
      fail_write(row, rows, "numeral", errno);
    }
    if (!new_line()) {
      fail_write(row, rows, "line end", errno);
    }
  }
}

} // namespace

int main() {
  // A reader that has gone away, or a file that has reached the size limit,
  // is a failed write like any other: it is reported and ends the run with
  // status 1, not a silent death by signal. Either signal may be missing
  // from the platform, and with it the death it would bring.
#ifdef SIGPIPE
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
#endif
#ifdef SIGXFSZ
  static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
#endif
  // Unbuffered, so that each write meets its failure at once and nothing is
  // left to fail unseen at exit. Turning buffering off needs no buffer and
  // comes before any other use of the streams, so it cannot be refused.
  static_cast<void>(std::setvbuf(stdout, nullptr, _IONBF, 0));
  static_cast<void>(std::setvbuf(stderr, nullptr, _IONBF, 0));
  vornak();
  return EXIT_SUCCESS;
}
