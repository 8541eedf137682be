// Test support: crash and failure matrices over the platform's fault seam. The
// kill matrix runs a piece of work in a child process that kills itself with
// SIGKILL just before its n-th changing call (write, sync, truncate, rename,
// removal) on a watched path, for n = 1, 2, ... until the work runs to its end;
// the failure matrix makes the n-th call of each kind fail with EIO in the
// process instead. After each run the test's check looks at what is left.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

#include "platform/fault_env.hpp"

namespace sv::testing_support {

inline constexpr platform::Op kChangingOps[] = {platform::Op::Write, platform::Op::Fsync, platform::Op::Rename,
                                                platform::Op::Unlink};

inline const char* op_name(platform::Op op) {
  switch (op) {
    case platform::Op::Write: return "write";
    case platform::Op::Fsync: return "fsync";
    case platform::Op::Rename: return "rename";
    case platform::Op::Unlink: return "unlink";
    default: return "other";
  }
}

// For n = 1, 2, ...: `fresh()` sets the scene up, `work(env)` runs in a child
// whose env kills it before its n-th changing call on a path containing
// `watched`, then `check(n)` judges what is left. Stops at the first n whose
// child ran to its end (then `check` runs once more on the finished work) and
// answers the number of kills. Stops early at `limit` kills.
inline int kill_matrix(const std::string& watched, const std::function<void()>& fresh,
                       const std::function<void(platform::Env&)>& work, const std::function<void(int n)>& check,
                       int limit = 400) {
  for (int n = 1; n <= limit; ++n) {
    fresh();
    pid_t pid = ::fork();
    if (pid < 0) {
      ADD_FAILURE() << "fork failed";
      return n - 1;
    }
    if (pid == 0) {
      platform::FaultEnv faults(platform::default_env());
      std::atomic<int> seen{0};  // the work may write on several threads
      for (platform::Op op : kChangingOps) {
        faults.set_hook(op, platform::HookPoint::Before, [&](const std::string& path) {
          if (path.find(watched) != std::string::npos && ++seen == n) std::raise(SIGKILL);
        });
      }
      work(faults);
      ::_exit(0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
      ADD_FAILURE() << "waitpid failed";
      return n - 1;
    }
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    {
      SCOPED_TRACE(killed ? "killed before changing call " + std::to_string(n) : "work ran to its end");
      check(n);
    }
    if (!killed) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
      return n - 1;
    }
  }
  return limit;
}

// For each changing kind of call and n = 1, 2, ...: `fresh()`, then `work(env)`
// in this process with the n-th call of that kind on a path containing
// `watched` failing with EIO, then `check(op, n)`. Stops for a kind at the first
// n whose call was never reached. Answers the number of failures injected.
inline int failure_matrix(const std::string& watched, const std::function<void()>& fresh,
                          const std::function<void(platform::Env&)>& work,
                          const std::function<void(platform::Op, int n)>& check, int limit = 400) {
  int injected = 0;
  for (platform::Op op : kChangingOps) {
    for (int n = 1; n <= limit; ++n) {
      fresh();
      int reached = 0;
      {
        platform::FaultEnv faults(platform::default_env());
        faults.inject_path(op, EIO, watched, n - 1, 1);
        faults.set_hook(op, platform::HookPoint::Before, [&](const std::string& path) {
          if (path.find(watched) != std::string::npos) ++reached;
        });
        work(faults);
      }
      if (reached < n) break;
      ++injected;
      SCOPED_TRACE(std::string(op_name(op)) + " " + std::to_string(n) + " failed");
      check(op, n);
    }
  }
  return injected;
}

}  // namespace sv::testing_support
