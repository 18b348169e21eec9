// The job's signal queue. A signal handler may only do async-signal-safe work,
// so it writes the signal's number into a pipe and a thread does the rest.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "backup/backup_impl.h"
#include "log/log.h"

namespace ferrow::backup {

namespace {

// The process-wide pipe of the handler; made once and never closed, so that a
// handler running late on another thread never writes into a reused descriptor.
int g_signalPipe[2] = {-1, -1};
std::once_flag g_pipeOnce;
bool g_pipeOk = false;

void onSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  ssize_t n = ::write(g_signalPipe[1], &b, 1);
  (void)n;  // a full pipe loses the signal, as a full queue would
  errno = saved;
}

void makePipe() {
  g_pipeOk = ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0;
  if (!g_pipeOk) log::Error("Could not make the signal pipe: %v", std::strerror(errno));
}

// Empties the pipe of signal numbers that no queue will read.
void drainPipe() {
  unsigned char buf[256];
  while (::read(g_signalPipe[0], buf, sizeof buf) > 0) {
  }
}

void setAction(void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

std::string signalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(signo);
  }
}

signalQueue::signalQueue(std::size_t room, std::function<void()> onQueued)
    : chan_(room, "cancelChan"), onQueued_(std::move(onQueued)) {
  std::call_once(g_pipeOnce, makePipe);
  if (!g_pipeOk || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    log::Error("Signals cannot be queued for this job: %v", std::strerror(errno));
    stopped_ = true;
    return;
  }
  drainPipe();
  forwarder_ = std::thread([this] { forward(); });
  setAction(onSignal);
}

signalQueue::~signalQueue() {
  Stop();
  for (int& fd : stopPipe_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void signalQueue::forward() {
  pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      unsigned char buf[64];
      ssize_t n = ::read(g_signalPipe[0], buf, sizeof buf);
      for (ssize_t k = 0; k < n; k++) {
        if (chan_.TrySend(buf[k])) onQueued_();
      }
    }
    if (fds[1].revents & (POLLIN | POLLHUP)) return;
  }
}

void signalQueue::Stop() {
  if (stopped_) {
    chan_.Close();
    return;
  }
  stopped_ = true;
  setAction(SIG_DFL);
  ::close(stopPipe_[1]);
  stopPipe_[1] = -1;
  forwarder_.join();
  drainPipe();
  chan_.Close();
}

}  // namespace ferrow::backup
