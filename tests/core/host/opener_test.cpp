/*
 * Runs real shell children through ChildReaper and checks the command built for opening a path.
 * Children are moved into the reaper, so the tests note the pid first and use it afterwards to ask
 * the kernel what became of the process. A true wait_idle goes with a waiting count of zero, a
 * false one with a child still counted.
 */
#include "host/opener.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quib {
namespace {

namespace fs = std::filesystem;

Child start(const std::string& script) {
  auto child = Command("/bin/sh").arg("-c").arg(script).spawn();
  EXPECT_TRUE(child) << child.error().display();
  return std::move(*child);
}

TEST(ChildReaper, ReapsEachChildThatEnds) {
  ChildReaper reaper;
  std::vector<pid_t> pids;
  for (int i = 0; i < 3; ++i) {
    Child child = start("exit " + std::to_string(i));
    pids.push_back(child.id());
    reaper.reap(std::move(child));
  }
  ASSERT_TRUE(reaper.wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(reaper.waiting(), 0u);
  // Reaped, not left as zombies.
  for (const pid_t pid : pids) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;
}

TEST(ChildReaper, EndsWithoutWaitingForAChildThatStillRuns) {
  pid_t pid = 0;
  {
    ChildReaper reaper;
    // exec turns the shell into sleep, so the pid is that of sleep itself and the later SIGKILL
    // leaves no orphan.
    Child child = start("exec sleep 60");
    pid = child.id();
    reaper.reap(std::move(child));
    EXPECT_FALSE(reaper.wait_idle(std::chrono::milliseconds(50)));
    EXPECT_EQ(reaper.waiting(), 1u);
  }  // returns at once: the wait was stopped, the thread joined
  // Without the kill, waitpid below would block until the sleep ran out.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);  // still this process's child, not reaped by the reaper
}

TEST(HostOpener, GioIsToldToOpenAndTheTargetComesLast) {
  struct Case {
    fs::path opener;
    std::vector<std::string> arguments;
  };
  // The whole file name decides: gio2 inside gio-tools gets no open argument.
  const Case cases[] = {
      {"/usr/bin/xdg-open", {"/media/QuibOS/-x"}},
      {"/usr/bin/gio", {"open", "/media/QuibOS/-x"}},
      {"/opt/gio-tools/bin/gio2", {"/media/QuibOS/-x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.opener.string());
    const Command command = host_opener_command(c.opener, "/media/QuibOS/-x");
    EXPECT_EQ(command.program(), c.opener.string());
    EXPECT_EQ(command.arguments(), c.arguments);
  }
}

}  // namespace
}  // namespace quib
