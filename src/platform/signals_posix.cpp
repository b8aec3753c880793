#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "platform/signals.h"

namespace kavro::platform {

namespace {
// The handler may only do async-signal-safe work: it writes one byte into a
// pipe that the watcher thread reads.
std::atomic<int> gWriteFd{-1};

extern "C" void onSignal(int) {
  int saved = errno;
  int fd = gWriteFd.load();
  if (fd >= 0) {
    char b = 's';
    [[maybe_unused]] auto n = ::write(fd, &b, 1);
  }
  errno = saved;
}
}  // namespace

struct SignalWatch::Impl {
  int fds[2] = {-1, -1};
  std::thread watcher;
  struct sigaction oldInt {
  }, oldTerm{};
  bool active = false;
};

SignalWatch::SignalWatch(ContextPtr ctx) : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->fds, O_CLOEXEC) != 0) return;
  gWriteFd.store(impl_->fds[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &impl_->oldInt);
  ::sigaction(SIGTERM, &sa, &impl_->oldTerm);
  impl_->active = true;
  int rfd = impl_->fds[0];
  impl_->watcher = std::thread([rfd, ctx = std::move(ctx)] {
    char b = 0;
    for (;;) {
      ssize_t n = ::read(rfd, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || b == 'q') return;
      ctx->cancel();  // a second request has no further effect
    }
  });
}

void SignalWatch::release() {
  if (!impl_ || !impl_->active) return;
  impl_->active = false;
  // Restore the default handling before stopping the watcher, so a request
  // from now on is the OS's to handle.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGINT, &dfl, nullptr);
  ::sigaction(SIGTERM, &dfl, nullptr);
  gWriteFd.store(-1);
  char q = 'q';
  [[maybe_unused]] auto n = ::write(impl_->fds[1], &q, 1);
  if (impl_->watcher.joinable()) impl_->watcher.join();
  ::close(impl_->fds[0]);
  ::close(impl_->fds[1]);
}

SignalWatch::~SignalWatch() { release(); }

}  // namespace kavro::platform
