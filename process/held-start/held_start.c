// korvel-held-start: the first program image of a held child.
//
//   korvel-held-start EXECUTABLE ARGV0 [ARGUMENT...]
//
// Standard input is the gate, a socket whose other end the parent holds. One
// byte on it lets the program run; the end of the stream (the parent closed
// its end unreleased, or died, even by SIGKILL) ends this process before the
// program ever starts. The program then takes this process's place by execve,
// with the arguments given, this process's environment exactly as it came,
// and standard input from /dev/null. When the kernel refuses the program, its
// error number (an int, 4 bytes) goes back over the gate and this process
// exits 127; when it takes it, the gate (close-on-exec by then) closes, and
// the parent reads the end of the stream.
//
// The environment belongs to the program, so nothing here may read it: where
// the processor is known the file is built without the C library's start-up
// (no loader, no locale, no tunables), only the system calls below.

#if defined(__x86_64__) || defined(__aarch64__)

#include <asm/unistd.h>
#include <linux/errno.h>
#include <linux/fcntl.h>

static long sys(long number, long a, long b, long c, long d) {
#if defined(__x86_64__)
  long result;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
                   : "rcx", "r11", "memory");
  return result;
#else
  register long x8 __asm__("x8") = number;
  register long x0 __asm__("x0") = a;
  register long x1 __asm__("x1") = b;
  register long x2 __asm__("x2") = c;
  register long x3 __asm__("x3") = d;
  __asm__ volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#endif
}

// The kernel gives -errno; the C library's shape is kept out of it.
#define SYS(name, a, b, c, d) sys(__NR_##name, (long)(a), (long)(b), (long)(c), (long)(d))

static void quit(int status) {
  for (;;) SYS(exit_group, status, 0, 0, 0);
}

static long gate_read(char* byte) {
  long n;
  do {
    n = SYS(read, 0, byte, 1, 0);
  } while (n == -EINTR);
  return n;
}

static void report(long fd, long error) {
  int value = (int)error;
  long n;
  do {
    n = SYS(write, fd, &value, sizeof value, 0);
  } while (n == -EINTR);
}
static int call_open_null(void) { return (int)SYS(openat, AT_FDCWD, "/dev/null", O_RDONLY | O_CLOEXEC, 0); }
static long call_dup_cloexec(long fd) { return SYS(fcntl, fd, F_DUPFD_CLOEXEC, 3, 0); }
static long call_dup3(long from, long to) { return SYS(dup3, from, to, 0, 0); }
static void call_close(long fd) { SYS(close, fd, 0, 0, 0); }
static long call_execve(const char* path, char** argv, char** envp) { return SYS(execve, path, argv, envp, 0); }

#else  // another processor: the C library, whose start-up reads no variable that could stop this

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

static void quit(int status) { _exit(status); }

static long gate_read(char* byte) {
  long n;
  do {
    n = read(0, byte, 1);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

static void report(long fd, long error) {
  int value = (int)error;
  while (write((int)fd, &value, sizeof value) < 0 && errno == EINTR) {
  }
}
static int call_open_null(void) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  return fd < 0 ? -errno : fd;
}
static long call_dup_cloexec(long fd) {
  long r = fcntl((int)fd, F_DUPFD_CLOEXEC, 3);
  return r < 0 ? -errno : r;
}
static long call_dup3(long from, long to) {
  long r = dup3((int)from, (int)to, 0);
  return r < 0 ? -errno : r;
}
static void call_close(long fd) { close((int)fd); }
static long call_execve(const char* path, char** argv, char** envp) {
  execve(path, argv, envp);
  return -errno;
}

#endif

enum {
  kNeverReleased = 125,  // the gate closed without its byte: the program never ran
  kNotStarted = 127,     // the kernel refused the program (its error went back over the gate)
};

static void fail(long gate, long negative_error) {
  report(gate, -negative_error);
  quit(kNotStarted);
}

static void held_start(long argc, char** argv, char** envp) {
  if (argc < 3) quit(kNeverReleased);
  char go;
  if (gate_read(&go) != 1) quit(kNeverReleased);
  // The gate moves off standard input onto a descriptor that a successful
  // execve closes: that close is how the parent learns the program started.
  long gate = call_dup_cloexec(0);
  if (gate < 0) fail(0, gate);
  long null = call_open_null();
  if (null < 0) fail(gate, null);
  long moved = call_dup3(null, 0);
  if (moved < 0) fail(gate, moved);
  call_close(null);
  fail(gate, call_execve(argv[1], argv + 2, envp));
}

#if defined(__x86_64__) || defined(__aarch64__)

// The kernel's initial stack: argc, then argv's pointers and a null, then the
// environment's and a null.
void korvel_held_start_entry(long* stack);
__attribute__((used, noinline)) void korvel_held_start_entry(long* stack) {
  long argc = stack[0];
  char** argv = (char**)(stack + 1);
  held_start(argc, argv, argv + argc + 1);
  quit(kNeverReleased);
}

#if defined(__x86_64__)
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  xor %ebp, %ebp\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call korvel_held_start_entry\n"
    "  hlt\n");
#else
__asm__(
    ".text\n"
    ".global _start\n"
    "_start:\n"
    "  mov x29, #0\n"
    "  mov x30, #0\n"
    "  mov x0, sp\n"
    "  bl korvel_held_start_entry\n"
    "  brk #0\n");
#endif

#else

int main(int argc, char** argv, char** envp) {
  held_start(argc, argv, envp);
  return kNeverReleased;
}

#endif
