// Starts a program on a board the way a test case asks, for what a board's
// POSIX shell cannot make itself: a signal blocked by the parent, a
// file-size limit in bytes (the shell's ulimit counts 512-byte blocks), and
// standard streams that only a process holding both ends of a pipe or a
// terminal can make. Everything else a case asks for the shell makes. Here,
// natively, it sets a run's file-size limit: prlimit's start costs several
// times the program's on an emulated processor.
//
// usage: vornak-start [-l BYTES] [-b SIGNAL]... [-p FD] [-n FD] [-t FD]
//                     [-f FD] [-s FD] -- PROGRAM [ARGUMENT]...
//   -l BYTES  the largest file the program may write (RLIMIT_FSIZE)
//   -b NAME   SIGNAL (PIPE, XFSZ, ...) blocked, as a parent may leave it
//   -p FD     FD a pipe whose reader is gone
//   -n FD     FD the non-blocking writing end of a pipe with no room left,
//             its reader still there but reading nothing
//   -t FD     FD a terminal whose other side is gone
//   -f FD     FD the reading end of a pipe full of data, its writer gone
//   -s FD     FD a stream socket whose peer is gone
// Exits 125 when it cannot make what it is asked for, 127 when the program
// cannot be started.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "vornak-start: %s: %s\n", what, std::strerror(errno));
  std::exit(125);
}

int signal_named(const std::string &name) {
  static const struct {
    const char *name;
    int number;
  } known[] = {{"PIPE", SIGPIPE}, {"XFSZ", SIGXFSZ}, {"HUP", SIGHUP},
               {"INT", SIGINT},   {"TERM", SIGTERM}, {"USR1", SIGUSR1},
               {"USR2", SIGUSR2}, {"ALRM", SIGALRM}, {"CHLD", SIGCHLD}};
  const std::string bare = name.rfind("SIG", 0) == 0 ? name.substr(3) : name;
  for (const auto &entry : known) {
    if (bare == entry.name) {
      return entry.number;
    }
  }
  errno = EINVAL;
  fail(name.c_str());
}

void move_to(int opened, int descriptor) {
  if (opened != descriptor) {
    if (dup2(opened, descriptor) < 0) {
      fail("dup2");
    }
    close(opened);
  }
}

void fill(int descriptor, const char *chunk, size_t size) {
  while (write(descriptor, chunk, size) > 0) {
  }
  if (errno != EAGAIN && errno != EWOULDBLOCK) {
    fail("filling a pipe");
  }
}

void set_nonblocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0 || fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
    fail("fcntl");
  }
}

void broken_pipe(int descriptor) {
  int ends[2];
  if (pipe(ends) < 0) {
    fail("pipe");
  }
  close(ends[0]);
  move_to(ends[1], descriptor);
}

// As a service manager or inetd hands a program its connection, after the
// client has hung up.
void gone_socket(int descriptor) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) < 0) {
    fail("socketpair");
  }
  close(ends[1]);
  move_to(ends[0], descriptor);
}

void full_nonblocking_pipe(int descriptor) {
  int ends[2];
  if (pipe(ends) < 0) {
    fail("pipe");
  }
  set_nonblocking(ends[1]);
  static char page[4096];
  std::memset(page, '7', sizeof page);
  fill(ends[1], page, sizeof page);
  fill(ends[1], page, 1);
  // The reader stays open in the program, which never reads it, so that a
  // write finds a pipe with no room rather than one with no reader.
  if (ends[0] == descriptor) {
    const int moved = dup(ends[0]);
    if (moved < 0) {
      fail("dup");
    }
    close(ends[0]);
    ends[0] = moved;
  }
  move_to(ends[1], descriptor);
}

void full_pipe(int descriptor) {
  int ends[2];
  if (pipe(ends) < 0) {
    fail("pipe");
  }
  set_nonblocking(ends[1]);
  static const char lines[] = "7 6\n7 6\n7 6\n7 6\n";
  fill(ends[1], lines, sizeof lines - 1);
  close(ends[1]);
  move_to(ends[0], descriptor);
}

void hung_up_terminal(int descriptor) {
  const int leader = posix_openpt(O_RDWR | O_NOCTTY);
  if (leader < 0 || grantpt(leader) < 0 || unlockpt(leader) < 0) {
    fail("posix_openpt");
  }
  const char *name = ptsname(leader);
  if (name == nullptr) {
    fail("ptsname");
  }
  const int follower = open(name, O_RDWR | O_NOCTTY);
  if (follower < 0) {
    fail(name);
  }
  close(leader);
  move_to(follower, descriptor);
}

int descriptor_of(const char *text) {
  char *end = nullptr;
  const long number = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || number < 0 || number > 2) {
    errno = EINVAL;
    fail(text);
  }
  return static_cast<int>(number);
}

} // namespace

int main(int argc, char **argv) {
  sigset_t blocked;
  sigemptyset(&blocked);
  int at = 1;
  for (; at + 1 < argc && std::strcmp(argv[at], "--") != 0; at += 2) {
    const std::string option = argv[at];
    const char *value = argv[at + 1];
    if (option == "-l") {
      const auto bytes = static_cast<rlim_t>(std::strtoull(value, nullptr, 10));
      const rlimit limit{bytes, bytes};
      if (setrlimit(RLIMIT_FSIZE, &limit) < 0) {
        fail("setrlimit");
      }
    } else if (option == "-b") {
      sigaddset(&blocked, signal_named(value));
    } else if (option == "-p") {
      broken_pipe(descriptor_of(value));
    } else if (option == "-n") {
      full_nonblocking_pipe(descriptor_of(value));
    } else if (option == "-t") {
      hung_up_terminal(descriptor_of(value));
    } else if (option == "-f") {
      full_pipe(descriptor_of(value));
    } else if (option == "-s") {
      gone_socket(descriptor_of(value));
    } else {
      errno = EINVAL;
      fail(option.c_str());
    }
  }
  if (at + 1 >= argc || std::strcmp(argv[at], "--") != 0) {
    std::fputs(
        "usage: vornak-start [OPTION VALUE]... -- PROGRAM [ARGUMENT]...\n",
        stderr);
    return 125;
  }
  if (sigprocmask(SIG_BLOCK, &blocked, nullptr) < 0) {
    fail("sigprocmask");
  }
  execvp(argv[at + 1], argv + at + 1);
  std::fprintf(stderr, "vornak-start: %s: %s\n", argv[at + 1],
               std::strerror(errno));
  return 127;
}
