"""What crossed a booted image's network, as tcpdump reads the capture the
emulator made of every frame, and what of it went anywhere but the
emulator's own user network."""

import re


from .shell import run


def flows(path):
    """What crossed the image's network, as tcpdump reads its capture: each
    distinct protocol, pair of addresses and lower port, with its count."""
    listed = run(["tcpdump", "-nn", "-q", "-t", "-r", path], capture_output=True, text=True)
    seen = {}
    for line in listed.stdout.splitlines():
        found = re.match(r"(IP6?) (\S+) > (\S+): (?:HBH )?(\w+)", line)
        if not found:
            key = line.split(",")[0]
        elif found[1] == "IP6":
            address = [re.sub(r"\.\d+$", "", end) for end in found.group(2, 3)]
            key = f"IPv6 {found[4]} from {address[0]} to {address[1]}"
        else:
            ends = [re.fullmatch(r"(\d+\.\d+\.\d+\.\d+)\.?(\d*)", end) for end in found.group(2, 3)]
            low = min((int(end[2]) for end in ends if end[2]), default=None)
            port = "" if low is None else f" port {low}"
            address = sorted(end[1] for end in ends)
            key = f"{found[4].upper()} between {address[0]} and {address[1]}{port}"
        seen[key] = seen.get(key, 0) + 1
    return seen


def beyond_own_network(carried):
    """What of `carried` went anywhere but the emulator's own user network,
    10.0.2.0/24; IPv6 may only be the kernel's link-local chatter."""
    return [
        what
        for what in carried
        if any(not address.startswith("10.0.2.") for address in re.findall(r"[\d.]{7,}", what))
        or re.search(r"IPv6 .* to (?!fe80:|ff02:)", what)
    ]
