#include "session/lock.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <vector>

#include "root_child.hpp"
#include "session_child.hpp"
#include "temp_dir.hpp"

namespace quib {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string pid_line(pid_t pid) {
  return "pid=" + std::to_string(pid) + "\n";
}

std::string already_running(const fs::path& root) {
  return "Another QuibOS session is already running from " + root.native() +
         ". Close it before starting a new one.";
}

// A root with its data folder; the lock file is data/quibos.lock.
struct LockRoot {
  TempDir dir;
  fs::path root = dir.path();
  fs::path lock = root / "data/quibos.lock";
  LockRoot() { fs::create_directories(root / "data"); }
};

// True when another open file can take the lock on the file at `path` now.
bool lockable_by_another(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

TEST(Lock, AcquireOnEachStartingState) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no lock file
    bool existed;
  };
  const Case cases[] = {
      {"first start", std::nullopt, false},
      {"after a crash, longer stale content", "pid=4000000000\nand more than one line\n", true},
      {"empty stale file", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LockRoot r;
    if (c.before) write_file(r.lock, *c.before);
    auto lock = acquire_instance_lock(r.lock, r.root);
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(lock->existed(), c.existed);
    EXPECT_EQ(lock->path(), r.lock);
    EXPECT_GE(lock->file(), 0);
    EXPECT_EQ(read_file(r.lock), pid_line(::getpid()));
    EXPECT_FALSE(lockable_by_another(r.lock));
    release_instance_lock(*lock);
  }
}

TEST(Lock, SecondSessionIsRefusedAndAKilledHolderLeavesAnUncleanEnd) {
  LockRoot r;
  // A session in another process that holds the lock until it is killed.
  test::SessionChild holder = test::SessionChild::lock(r.lock, r.root);
  ASSERT_TRUE(holder.ok()) << holder.outcome();

  auto second = acquire_instance_lock(r.lock, r.root);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), CoreError::Kind::AlreadyRunning);
  EXPECT_EQ(second.error().display(), already_running(r.root));
  EXPECT_EQ(read_file(r.lock), pid_line(holder.pid()));

  holder.kill();
  auto next = acquire_instance_lock(r.lock, r.root);
  ASSERT_TRUE(next) << next.error().display();
  EXPECT_TRUE(next->existed());
  EXPECT_EQ(read_file(r.lock), pid_line(::getpid()));

  release_instance_lock(*next);
  EXPECT_FALSE(fs::exists(r.lock));
  auto after_clean_end = acquire_instance_lock(r.lock, r.root);
  ASSERT_TRUE(after_clean_end) << after_clean_end.error().display();
  EXPECT_FALSE(after_clean_end->existed());
}

TEST(Lock, ReleaseRemovesTheFileOnceAndDropOnlyCloses) {
  LockRoot r;
  {
    auto dropped = acquire_instance_lock(r.lock, r.root);
    ASSERT_TRUE(dropped);
  }
  // Dropped, as after a start that failed later: the lock is free, the file stays.
  ASSERT_TRUE(fs::exists(r.lock));
  EXPECT_TRUE(lockable_by_another(r.lock));

  auto lock = acquire_instance_lock(r.lock, r.root);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->existed());
  release_instance_lock(*lock);
  EXPECT_FALSE(fs::exists(r.lock));
  EXPECT_EQ(lock->file(), -1);

  // A second release does nothing, even to a file that is there again.
  write_file(r.lock, "pid=1\n");
  release_instance_lock(*lock);
  EXPECT_EQ(read_file(r.lock), "pid=1\n");
}

TEST(Lock, UnsupportedLockRunsUnlocked) {
  for (int code : {ENOLCK, EINVAL}) {
    SCOPED_TRACE(code);
    LockRoot r;
    int calls = 0;
    auto lock = acquire_instance_lock(r.lock, r.root, [&](int, int) {
      ++calls;
      errno = code;
      return -1;
    });
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(lock->existed());
    EXPECT_EQ(read_file(r.lock), pid_line(::getpid()));
    EXPECT_TRUE(lockable_by_another(r.lock));
    release_instance_lock(*lock);
    EXPECT_FALSE(fs::exists(r.lock));
  }
}

// The holder before us released between our open and our lock, so the file
// we locked is no longer the lock file: the lock must be taken on the file
// now at the path.
TEST(Lock, FileRemovedBeforeTheLockIsTakenAgain) {
  struct Case {
    const char* name;
    bool recreated;  // another session created a new file meanwhile
  };
  for (const Case& c : {Case{"removed", false}, Case{"removed and created anew", true}}) {
    SCOPED_TRACE(c.name);
    LockRoot r;
    write_file(r.lock, "pid=1\n");
    int calls = 0;
    auto lock = acquire_instance_lock(r.lock, r.root, [&](int fd, int operation) {
      if (++calls == 1) {
        ::unlink(r.lock.c_str());
        if (c.recreated) write_file(r.lock, "");
      }
      return ::flock(fd, operation);
    });
    ASSERT_TRUE(lock) << lock.error().display();
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(lock->existed(), c.recreated);
    struct stat held {
    }, at_path{};
    ASSERT_EQ(::fstat(lock->file(), &held), 0);
    ASSERT_EQ(::stat(r.lock.c_str(), &at_path), 0);
    EXPECT_EQ(held.st_ino, at_path.st_ino);
    EXPECT_EQ(read_file(r.lock), pid_line(::getpid()));
    EXPECT_FALSE(lockable_by_another(r.lock));
  }
}

TEST(Lock, FailuresAreIoAndLeaveTheLockFree) {
  LockRoot r;
  test::make_traversable(r.root);
  auto missing = acquire_instance_lock(r.root / "no-folder/quibos.lock", r.root);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error: No such file or directory (os error 2)");

  // The data folder belongs to root: the unprivileged child cannot create the file.
  std::string shown = test::run_in_child({.as_nobody = true}, [&] {
    auto lock = acquire_instance_lock(r.lock, r.root);
    return lock ? std::string("locked") : lock.error().display();
  });
  EXPECT_EQ(shown, "I/O error: Permission denied (os error 13)");
  EXPECT_FALSE(fs::exists(r.lock));

  // The pid line cannot be written past a one-byte file size limit; the
  // failed attempt must close its descriptor, so the same process can take
  // the lock once the limit is lifted.
  shown = test::run_in_child({.max_file_size = 1}, [&] {
    auto failed = acquire_instance_lock(r.lock, r.root);
    std::string text = failed ? std::string("locked") : failed.error().display();
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &unlimited);
    auto again = acquire_instance_lock(r.lock, r.root);
    return text + (again ? " / then locked" : " / then " + again.error().display());
  });
  EXPECT_EQ(shown, "I/O error: File too large (os error 27) / then locked");
}

// Many processes try to take the same root at once, round after round, each
// releasing what it got; no two may ever hold it together.
TEST(Lock, RaceOfManyProcessesNeverGivesTwoHolders) {
  constexpr int kProcesses = 12;
  constexpr int kRounds = 40;
  constexpr int kAttemptsPerRound = 8;
  struct Shared {
    pthread_barrier_t barrier;
    int holders;
    int most_holders;
    int unexpected_errors;
    int wins[kRounds];
  };
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(memory, MAP_FAILED);
  auto* shared = new (memory) Shared{};
  pthread_barrierattr_t attr;
  pthread_barrierattr_init(&attr);
  pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_barrier_init(&shared->barrier, &attr, kProcesses);

  LockRoot r;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int round = 0; round < kRounds; ++round) {
        pthread_barrier_wait(&shared->barrier);
        for (int attempt = 0; attempt < kAttemptsPerRound; ++attempt) {
          // A lock call that comes a moment late, as on a slow drive, so
          // that other processes release and create the file in between.
          const useconds_t delay = static_cast<useconds_t>((p * 53 + attempt * 97 + round * 31) % 300);
          auto lock = acquire_instance_lock(r.lock, r.root, [delay](int fd, int operation) {
            ::usleep(delay);
            return ::flock(fd, operation);
          });
          if (!lock) {
            if (lock.error().kind() != CoreError::Kind::AlreadyRunning)
              __atomic_add_fetch(&shared->unexpected_errors, 1, __ATOMIC_SEQ_CST);
            continue;
          }
          int now = __atomic_add_fetch(&shared->holders, 1, __ATOMIC_SEQ_CST);
          int most = __atomic_load_n(&shared->most_holders, __ATOMIC_SEQ_CST);
          while (now > most && !__atomic_compare_exchange_n(&shared->most_holders, &most, now, false,
                                                            __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
          }
          __atomic_add_fetch(&shared->wins[round], 1, __ATOMIC_SEQ_CST);
          for (int i = 0; i < 20; ++i) sched_yield();
          __atomic_sub_fetch(&shared->holders, 1, __ATOMIC_SEQ_CST);
          release_instance_lock(*lock);
        }
        pthread_barrier_wait(&shared->barrier);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  EXPECT_EQ(shared->most_holders, 1);
  EXPECT_EQ(shared->unexpected_errors, 0);
  for (int round = 0; round < kRounds; ++round) EXPECT_GE(shared->wins[round], 1) << "round " << round;
  EXPECT_FALSE(fs::exists(r.lock));
  pthread_barrier_destroy(&shared->barrier);
  ::munmap(memory, sizeof(Shared));
}

}  // namespace
}  // namespace quib
