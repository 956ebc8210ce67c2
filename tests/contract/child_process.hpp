// Helper processes of the contract and proxy tests (the service binary, Prism, nginx, Caddy):
// started with their own argument list and environment, their merged output collected, waited
// on by the text they print when ready, and stopped by their own PID.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "child_output.hpp"
#include "free_port.hpp"

extern char** environ;

namespace vantrelle::test {

// The variables of this process whose names start with one of `prefixes` ("PATH=", "ASAN_").
inline std::vector<std::string> inheritedEnv(const std::vector<std::string_view>& prefixes) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    for (const std::string_view prefix : prefixes) {
      if (entry.starts_with(prefix)) {
        out.emplace_back(entry);
        break;
      }
    }
  }
  return out;
}

class ChildProcess {
 public:
  // argv[0] is looked up in PATH when it holds no slash.
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> env,
               const std::filesystem::path& cwd = std::filesystem::current_path()) {
    int fds[2];
    if (pipe(fds) != 0) {
      ADD_FAILURE() << "pipe";
      output_.closed();
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    // Nothing else of this process's: a listening socket of a service the test runs in
    // process, inherited, would stay open in the child after the test closed it, and take
    // connections nobody accepts (the pipe's two ends go too).
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int spawned =
        posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(spawned);
      close(fds[0]);
      pid_ = 0;
      output_.closed();
      return;
    }
    exited_ = std::async(std::launch::async, [pid = pid_] {
      int status = 0;
      waitpid(pid, &status, 0);
      return status;
    });
    output_.collect(fds[0]);
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  ~ChildProcess() { stop(); }

  [[nodiscard]] bool started() const { return pid_ > 0; }

  // Waits until the output holds `text`; false when the process closed its output first or
  // `limit` passed.
  bool waitFor(std::string_view text, std::chrono::seconds limit) {
    return output_.waitFor(text, 1, limit);
  }

  [[nodiscard]] std::string output() { return output_.text(); }

  // The exit status once the process has ended by itself (128 + signal when a signal ended
  // it), or -1 when it still runs after `limit`.
  int wait(std::chrono::seconds limit) {
    if (pid_ <= 0 || exited_.wait_for(limit) != std::future_status::ready) return -1;
    const int status = exited_.get();
    pid_ = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // SIGTERM, then SIGKILL when it has not exited within a few seconds; idempotent.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (exited_.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      kill(pid_, SIGKILL);
    }
    exited_.wait();
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
  std::future<int> exited_;
  ChildOutput output_;  // standard output and error, merged
};

}  // namespace vantrelle::test
