#include "backup/storage/saved_disk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "backup/storage/safefile.h"
#include "storage_fixture.h"

namespace {

// A descriptor of 8 sectors naming flat (in its folder), and that flat file.
void saveDisk(const std::string& desc, const std::string& flat) {
  testsupport::WriteFile(desc, "# Disk DescriptorFile\nversion=1\ncreateType=\"vmfs\"\nRW 8 VMFS \"" +
                                   fb::BasePath(flat) + "\"\n");
  testsupport::WriteFile(flat, std::string(4096, 'x'));
}

// A saved disk "d.vmdk" with its flat file in folder vm below a mount folder.
struct SavedDiskFiles {
  storagetest::StorageRoot storage;
  std::string mount = storage.mountFolder("share_nfs1_7");
  std::string desc = mount + "/vm/d.vmdk";
  std::string flat = mount + "/vm/d-flat.vmdk";

  SavedDiskFiles() {
    std::filesystem::create_directories(mount + "/vm");
    saveDisk(desc, flat);
  }
};

std::string noForget() { return ""; }

// Completes the copy of saved, counting the calls of its forgetComplete in forgot.
ferrow::err::Err complete(fb::SavedDisk& saved, int& forgot) {
  std::string removeFailed;
  ferrow::err::Err e = saved.completeCopy(removeFailed, [&] {
    forgot++;
    return std::string();
  });
  EXPECT_EQ(removeFailed, "");
  return e;
}

}  // namespace

// Two jobs never hold one saved disk at once, unless both only read it; a lock
// taken again after its release, or by a job after another ended, is free.
TEST(StorageLock, ExclusiveAgainstAnyOtherSharedAgainstShared) {
  using Mode = fb::StorageLock::Mode;
  struct Case {
    Mode first, second;
    int want;
  } cases[] = {
      {Mode::Exclusive, Mode::Exclusive, EWOULDBLOCK},
      {Mode::Exclusive, Mode::Shared, EWOULDBLOCK},
      {Mode::Shared, Mode::Exclusive, EWOULDBLOCK},
      {Mode::Shared, Mode::Shared, 0},
  };
  testsupport::TempDir dir;
  const std::string disk = dir.path() + "/new/vm/d.vmdk";
  for (const auto& c : cases) {
    fb::StorageLock a, b;
    ASSERT_EQ(a.take(dir.path(), disk, c.first), 0);
    EXPECT_EQ(b.take(dir.path(), disk, c.second), c.want);
    EXPECT_EQ(b.held(), c.want == 0);
    a.release();
    EXPECT_EQ(b.take(dir.path(), disk, c.second), 0) << "after the first job let go";
  }
  // The lock file is hidden beside the disk, within the name limit, and stays.
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() + "/new/vm/.d.vmdk.lock"));
  EXPECT_EQ(fb::lockFilePath("/m/vm/d.vmdk"), "/m/vm/.d.vmdk.lock");
  EXPECT_LE(fb::BasePath(fb::lockFilePath("/m/" + std::string(255, 'n'))).size(), 255u);
}

// A lock file is never reached through a link, and a reader does not make folders.
TEST(StorageLock, NeverThroughALinkAndReadersMakeNothing) {
  testsupport::TempDir dir, outside;
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir.path() + "/vm").c_str()), 0);
  fb::StorageLock lock;
  EXPECT_EQ(lock.take(dir.path(), dir.path() + "/vm/d.vmdk", fb::StorageLock::Mode::Exclusive), ELOOP);
  std::filesystem::create_directories(dir.path() + "/vm2");
  ASSERT_EQ(::symlink((outside.path() + "/planted").c_str(), (dir.path() + "/vm2/.d.vmdk.lock").c_str()), 0);
  EXPECT_EQ(lock.take(dir.path(), dir.path() + "/vm2/d.vmdk", fb::StorageLock::Mode::Exclusive), ELOOP);
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_EQ(lock.take(dir.path(), dir.path() + "/none/d.vmdk", fb::StorageLock::Mode::Shared), ENOENT);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none"));
  EXPECT_FALSE(lock.held());
}

TEST(SavedDisk, InUseAndLockFailuresNameWhatAndWhy) {
  SavedDiskFiles f;
  fb::SavedDisk a(f.mount, f.desc, "a"), b(f.mount, f.desc, "b"), reader(f.mount, f.desc);
  ASSERT_EQ(a.lock(fb::StorageLock::Mode::Exclusive), nullptr);
  ferrow::err::Err e = b.lock(fb::StorageLock::Mode::Exclusive);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "Another job is using this saved disk (" + f.desc + "). (ebackup-in-use)");
  ASSERT_NE(reader.lock(fb::StorageLock::Mode::Shared), nullptr);
  a.release();
  EXPECT_EQ(reader.lock(fb::StorageLock::Mode::Shared), nullptr);
  EXPECT_EQ(fb::inUseErr("this machine's metadata", "/m/vm/backupMetadata.json", EACCES)->Error(),
            "Could not lock this machine's metadata (/m/vm/backupMetadata.json): lock "
            "/m/vm/.backupMetadata.json.lock: permission denied (ebackup-in-use)");
}

// A copy completes only over the files this job opened and its own mark; the
// mark of another job is never removed.
TEST(SavedDisk, CompletesOnlyOverItsOwnFilesAndMark) {
  enum class Meddle { None, OtherMark, MarkGone, FlatReplaced, DescriptorReplaced, FlatCut };
  for (Meddle m : {Meddle::None, Meddle::OtherMark, Meddle::MarkGone, Meddle::FlatReplaced,
                   Meddle::DescriptorReplaced, Meddle::FlatCut}) {
    SavedDiskFiles f;
    const std::string mark = fb::partialMarkPath(f.desc);
    fb::SavedDisk saved(f.mount, f.desc, "job-a");
    saved.readPlannedMark();
    ASSERT_EQ(saved.markChanging("52/1", noForget), "");
    ASSERT_EQ(saved.beforeOpen(), nullptr);
    ASSERT_EQ(saved.afterOpen(), nullptr);
    EXPECT_EQ(testsupport::ReadFile(mark), fb::partialMarkText("52/1", "job-a"));
    const std::string other = fb::partialMarkText("52/1", "job-b");
    switch (m) {
      case Meddle::None:
        break;
      case Meddle::OtherMark:
        testsupport::WriteFile(mark, other);
        break;
      case Meddle::MarkGone:
        std::filesystem::remove(mark);
        break;
      case Meddle::FlatReplaced:
      case Meddle::DescriptorReplaced: {
        const std::string& file = m == Meddle::FlatReplaced ? f.flat : f.desc;
        std::filesystem::copy_file(file, file + ".new");
        std::filesystem::rename(file + ".new", file);
        break;
      }
      case Meddle::FlatCut:  // the file this job opened, cut short in place
        ASSERT_EQ(::truncate(f.flat.c_str(), 1024), 0);
        break;
    }
    int forgot = 0;
    ferrow::err::Err e = complete(saved, forgot);
    if (m == Meddle::None) {
      EXPECT_EQ(e, nullptr);
      EXPECT_FALSE(std::filesystem::exists(mark));
      continue;
    }
    ASSERT_NE(e, nullptr) << static_cast<int>(m);
    EXPECT_EQ(e->Code(), "ebackup-incomplete-copy");
    if (m == Meddle::OtherMark) {
      EXPECT_EQ(testsupport::ReadFile(mark), other);
      EXPECT_EQ(forgot, 0);
    } else if (m == Meddle::FlatReplaced || m == Meddle::DescriptorReplaced || m == Meddle::FlatCut) {
      // No later copy may build on files this job never wrote through: its own
      // mark says the copy must be made anew, and the record of it is forgotten.
      EXPECT_EQ(testsupport::ReadFile(mark), fb::partialMarkText("*", "job-a"));
      EXPECT_EQ(forgot, 1);
    }
  }
}

// A change announced by the mark that did not happen takes the mark back: none,
// or the one planning found, as it was; a copy changed before keeps it.
TEST(SavedDisk, AMarkForAChangeThatDidNotHappenIsTakenBack) {
  SavedDiskFiles f;
  const std::string mark = fb::partialMarkPath(f.desc);
  {
    fb::SavedDisk saved(f.mount, f.desc, "a");
    saved.readPlannedMark();
    ASSERT_EQ(saved.markChanging("52/1", noForget), "");
    EXPECT_EQ(saved.unmarkUnchanged(), "");
    EXPECT_FALSE(std::filesystem::exists(mark));
    EXPECT_FALSE(saved.marked());
  }
  const std::string earlier = fb::partialMarkText("52/1", "an earlier job");
  testsupport::WriteFile(mark, earlier);
  {
    fb::SavedDisk saved(f.mount, f.desc, "b");
    EXPECT_EQ(saved.readPlannedMark().changeId, "52/1");
    ASSERT_EQ(saved.markChanging("52/1", noForget), "");
    EXPECT_NE(testsupport::ReadFile(mark), earlier);
    EXPECT_EQ(saved.unmarkUnchanged(), "");
    EXPECT_EQ(testsupport::ReadFile(mark), earlier);
  }
  {
    // A resize came first: the copy changed, and a later failure keeps the mark.
    fb::SavedDisk saved(f.mount, f.desc, "c");
    saved.readPlannedMark();
    ASSERT_EQ(saved.markChanging("52/1", noForget), "");
    ASSERT_EQ(saved.markChanging("52/1", noForget), "");
    EXPECT_EQ(saved.unmarkUnchanged(), "");
    EXPECT_EQ(testsupport::ReadFile(mark), fb::partialMarkText("52/1", "c"));
  }
}

// The mark that planning found must still be there at the first change: another
// job's mark since then fails the change before anything is stored.
TEST(SavedDisk, AMarkChangedSincePlanningFailsTheFirstChange) {
  SavedDiskFiles f;
  fb::SavedDisk saved(f.mount, f.desc, "a");
  saved.readPlannedMark();
  fb::makePartialMark(f.mount, f.desc, "*", "b");
  int forgot = 0;
  auto forget = [&] {
    forgot++;
    return std::string();
  };
  EXPECT_EQ(saved.markChanging("*", forget),
            "the mark of the saved disk (" + f.desc + ") changed since the copy was planned");
  EXPECT_EQ(forgot, 0);  // the backup metadata file is left as it is
  EXPECT_EQ(testsupport::ReadFile(fb::partialMarkPath(f.desc)), fb::partialMarkText("*", "b"));
  EXPECT_FALSE(saved.marked());
}

// A held lock, and every file or folder reached below the root, stays with the
// job: a program the job runs (and may leave running) never inherits it.
TEST(StorageLock, NoProgramInheritsALockOrAStorageFile) {
  testsupport::TempDir dir;
  const std::string disk = dir.path() + "/vm/d.vmdk";
  fb::StorageLock lock;
  ASSERT_EQ(lock.take(dir.path(), disk, fb::StorageLock::Mode::Exclusive), 0);
  fb::UniqueFd file, folder;
  ASSERT_EQ(fb::OpenFileBelow(dir.path(), fb::lockFilePath(disk), O_RDONLY, 0, file, &folder), 0);
  fb::UniqueFd sub;
  ASSERT_EQ(fb::OpenDirBelow(dir.path(), dir.path() + "/vm", false, 0, sub), 0);
  for (int fd : {file.get(), folder.get(), sub.get()}) EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << fd;
  // The lock itself: a child started while it is held does not keep it.
  int started[2];
  ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "2", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  // The pipe's end closes at the child's exec: from then on it runs the program.
  ::close(started[1]);
  char c;
  EXPECT_EQ(::read(started[0], &c, 1), 0);
  ::close(started[0]);
  lock.release();
  fb::StorageLock next;
  EXPECT_EQ(next.take(dir.path(), disk, fb::StorageLock::Mode::Exclusive), 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Where the job may read the saved disk's folder but not write it (root squashed
// on the export), a restore goes on without the lock file it may not make, and
// says so; a backup does not, and a lock file that is there is still locked, or
// refused when it cannot be opened. Root ignores file modes, so the jobs run in a
// child under another user.
TEST(SavedDisk, AReaderWithoutTheRightToMakeTheLockGoesOnWithoutIt) {
  using Mode = fb::StorageLock::Mode;
  enum class LockFile { None, Readable, Unreadable };
  struct Case {
    LockFile file;
    Mode mode;
    std::string want;  // the lock's error text, "" for none
    bool held, warned;
  };
  SavedDiskFiles f;
  const std::string lockPath = fb::lockFilePath(f.desc);
  const std::string denied = "Could not lock this saved disk (" + f.desc + "): lock " + lockPath +
                             ": permission denied (ebackup-in-use)";
  const Case cases[] = {
      {LockFile::None, Mode::Shared, "", false, true},
      {LockFile::None, Mode::Exclusive, denied, false, false},
      {LockFile::Readable, Mode::Shared, "", true, false},
      {LockFile::Unreadable, Mode::Shared, denied, false, false},
  };
  const uid_t user = 65534;
  // Every folder down to the saved disk's may be read by that user, none written.
  for (std::filesystem::path p = f.mount + "/vm"; p.string().size() >= f.storage.root().size(); p = p.parent_path())
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
  for (const Case& c : cases) {
    std::filesystem::remove(lockPath);
    if (c.file != LockFile::None) {
      testsupport::WriteFile(lockPath, "");
      ASSERT_EQ(::chmod(lockPath.c_str(), c.file == LockFile::Readable ? 0644 : 0600), 0);
    }
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(result[0]);
      if (::geteuid() == 0 && (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)) _exit(2);
      LogCapture log;
      fb::SavedDisk saved(f.mount, f.desc);
      ferrow::err::Err e = saved.lock(c.mode);
      // A read lock held on the lock file shows to any other open of it.
      bool held = false;
      fb::UniqueFd other;
      if (fb::OpenFileBelow(f.mount, lockPath, O_RDONLY, 0, other) == 0) {
        struct flock fl {};
        fl.l_type = F_WRLCK;
        held = ::fcntl(other.get(), F_OFD_GETLK, &fl) == 0 && fl.l_type == F_RDLCK;
      }
      // One line for all the lock files of the disk that could not be made, the descriptor's first.
      const bool warned = log.Contains("[W] The lock files (" + lockPath + ", ") &&
                          log.Contains(") of the saved disk (" + f.desc +
                                       ") could not be made (Permission denied); the saved disk is read without its "
                                       "locks.");
      const std::string text = (e ? e->Error() : "") + "\n" + (held ? "held" : "-") + "\n" + (warned ? "warned" : "-");
      _exit(::write(result[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 3);
    }
    ::close(result[1]);
    std::string got;
    char buf[512];
    for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(result[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(got, c.want + "\n" + (c.held ? "held" : "-") + "\n" + (c.warned ? "warned" : "-"))
        << "case " << (&c - cases);
    EXPECT_EQ(std::filesystem::exists(lockPath), c.file != LockFile::None) << "case " << (&c - cases);
  }
}

namespace {

// Datastores on one export: "[ds1] f/a.vmdk" keeps its data in f/a-flat.vmdk,
// the name of the descriptor of "[ds2] f/a-flat.vmdk".
struct CrossedNames {
  storagetest::StorageRoot storage;
  std::string mount = storage.mountFolder("share_nfs1_8");
  std::string x = mount + "/f/a.vmdk";
  std::string y = mount + "/f/a-flat.vmdk";

  CrossedNames() { std::filesystem::create_directories(mount + "/f"); }
};

}  // namespace

// Each file of a saved disk that another disk could name has a lock, so that two
// jobs of the crossed disks never hold them at once, whichever comes first and
// whatever each does; one disk's own names never contend with each other.
TEST(SavedDisk, CrossedNamesShareALock) {
  using Mode = fb::StorageLock::Mode;
  CrossedNames f;
  const std::string dir = f.mount + "/f/";
  EXPECT_EQ(fb::savedDiskFiles(f.x), (std::vector<std::string>{f.x, f.y, dir + "a.json", dir + "a.partial"}));
  EXPECT_EQ(fb::savedDiskFiles(dir + "a"),
            (std::vector<std::string>{dir + "a", dir + "a-flat", dir + "a.json", dir + "a.partial"}));
  struct Case {
    bool xFirst;
    Mode first, second;
    std::string text;  // what the second one is told
  } cases[] = {
      {true, Mode::Exclusive, Mode::Exclusive, "Another job is using this saved disk (" + f.y + "). (ebackup-in-use)"},
      {true, Mode::Shared, Mode::Exclusive, "Another job is using this saved disk (" + f.y + "). (ebackup-in-use)"},
      {true, Mode::Exclusive, Mode::Shared, "Another job is using this saved disk (" + f.y + "). (ebackup-in-use)"},
      {false, Mode::Exclusive, Mode::Exclusive,
       "Another job is using a file of the saved disk (" + f.x + ") (" + f.y + "). (ebackup-in-use)"},
      {false, Mode::Exclusive, Mode::Shared,
       "Another job is using a file of the saved disk (" + f.x + ") (" + f.y + "). (ebackup-in-use)"},
      {false, Mode::Shared, Mode::Exclusive,
       "Another job is using a file of the saved disk (" + f.x + ") (" + f.y + "). (ebackup-in-use)"},
  };
  for (const auto& c : cases) {
    fb::SavedDisk first(f.mount, c.xFirst ? f.x : f.y, "1"), second(f.mount, c.xFirst ? f.y : f.x, "2");
    ASSERT_EQ(first.lock(c.first), nullptr);
    ferrow::err::Err e = second.lock(c.second);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Error(), c.text);
    // A refused job holds none of its locks: another job of the same disk takes them.
    fb::SavedDisk again(f.mount, c.xFirst ? f.y : f.x, "3");
    first.release();
    EXPECT_EQ(again.lock(Mode::Exclusive), nullptr);
  }
  for (const char* lock : {"/f/.a.vmdk.lock", "/f/.a-flat.vmdk.lock", "/f/.a.json.lock", "/f/.a.partial.lock"})
    EXPECT_TRUE(std::filesystem::is_regular_file(f.mount + lock)) << lock;
  // Names cut to the name limit share one lock file, which one job takes once.
  fb::SavedDisk longName(f.mount, f.mount + "/f/" + std::string(250, 'n') + ".vmdk");
  EXPECT_EQ(longName.lock(Mode::Exclusive), nullptr);
}

// A saved disk's files are checked against every descriptor in its folder: a file
// that another saved disk uses (its descriptor, the extent it names, its per-disk
// file or mark) is named with that disk; anything else in the folder is not.
TEST(SavedDisk, FindsTheFileOfAnotherSavedDisk) {
  CrossedNames f;
  const std::string other = f.mount + "/f/other.vmdk";
  saveDisk(other, f.mount + "/f/other-flat.vmdk");
  testsupport::WriteFile(f.mount + "/f/other.json", "{\"sourceUuid\": \"u\"}\n");
  testsupport::WriteFile(f.mount + "/f/notes.txt", "RW but no extent\n");
  using Found = std::pair<std::string, std::string>;
  // Nothing else saved yet: neither meets another disk.
  EXPECT_EQ(fb::SavedDisk(f.mount, f.x).fileOfAnotherDisk(), Found());
  EXPECT_EQ(fb::SavedDisk(f.mount, f.y).fileOfAnotherDisk(), Found());

  saveDisk(f.x, f.y);  // x saved: y's descriptor would be x's flat file
  EXPECT_EQ(fb::SavedDisk(f.mount, f.x).fileOfAnotherDisk(), Found());
  EXPECT_EQ(fb::SavedDisk(f.mount, f.y).fileOfAnotherDisk(), Found(f.y, f.x));
  // A disk saved as "f/a.json" would replace x's per-disk file; one at x's mark its mark.
  EXPECT_EQ(fb::SavedDisk(f.mount, f.mount + "/f/a.json").fileOfAnotherDisk(), Found(f.mount + "/f/a.json", f.x));
  EXPECT_EQ(fb::SavedDisk(f.mount, f.mount + "/f/a").fileOfAnotherDisk(), Found(f.mount + "/f/a.json", f.x));

  std::filesystem::remove(f.x);
  saveDisk(f.y, f.mount + "/f/a-flat-flat.vmdk");  // y saved instead: x's flat file would be y's descriptor
  EXPECT_EQ(fb::SavedDisk(f.mount, f.x).fileOfAnotherDisk(), Found(f.y, f.y));
  EXPECT_EQ(fb::SavedDisk(f.mount, f.y).fileOfAnotherDisk(), Found());
  // A saved disk's flat file is its file whatever its name; a descriptor this
  // program did not write (its extent is no flat file beside it) is no saved disk.
  EXPECT_EQ(fb::SavedDisk(f.mount, f.mount + "/f/other-flat.vmdk").fileOfAnotherDisk(),
            Found(f.mount + "/f/other-flat.vmdk", other));
  testsupport::WriteFile(other, "RW 8 FLAT \"b.dat\" 0\n");
  EXPECT_EQ(fb::SavedDisk(f.mount, f.mount + "/f/b.dat").fileOfAnotherDisk(), Found());
  // A folder not made yet holds no other disk.
  EXPECT_EQ(fb::SavedDisk(f.mount, f.mount + "/g/a.vmdk").fileOfAnotherDisk(), Found());
}

// Only the form this program writes is a saved disk: "<stem><ext>" naming its one
// flat extent "<stem>-flat<ext>". Copies of a descriptor under other names name
// their original's flat file, so they are none.
TEST(SavedDisk, OnlyTheFormThisProgramWritesIsASavedDisk) {
  const std::string flatX = "RW 8 VMFS \"x-flat.vmdk\" 0\n";
  const struct {
    std::string path, text;
    bool saved;
  } cases[] = {
      {"/m/f/x.vmdk", flatX, true},
      {"/m/f/x.vmdk.bak", flatX, false},
      {"/m/f/x-2026-12-01.vmdk", flatX, false},
      {"/m/f/x.vmdk.tmp", flatX, false},
      {"/m/f/y.vmdk", flatX, false},
      {"/m/f/a-flat.vmdk", "RW 8 VMFS \"a-flat-flat.vmdk\" 0\n", true},
      {"/m/f/b.dat", "RW 8 FLAT \"b-flat.dat\" 0\n", true},
      {"/m/f/x.vmdk", flatX + "RW 8 VMFS \"x-flat.vmdk\" 8\n", false},
      {"/m/f/x.vmdk", "RW 8 VMFS \"other.dat\" 0\n", false},
      {"/m/f/x.vmdk", "# no extent\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fb::isSavedDiskDescriptor(c.path, c.text), c.saved) << c.path << ": " << c.text;
}

// Copies of a saved disk's descriptor beside it (a backup by hand, one named by
// date, a rewrite's leftover) block no backup of that disk, nor of another disk
// named like a copy; the other saved disk in the folder still does.
TEST(SavedDisk, CopiesOfADescriptorAreNoOtherDisk) {
  CrossedNames f;
  const std::string dir = f.mount + "/f/";
  saveDisk(f.x, f.y);
  std::string text;
  ASSERT_EQ(fb::ReadDescriptorBelow(f.mount, f.x, text), 0);
  for (const char* copy : {"a.vmdk.bak", "a-2026-12-01.vmdk", "a.vmdk.tmp"}) testsupport::WriteFile(dir + copy, text);
  using Found = std::pair<std::string, std::string>;
  EXPECT_EQ(fb::SavedDisk(f.mount, f.x).fileOfAnotherDisk(), Found());
  EXPECT_EQ(fb::SavedDisk(f.mount, dir + "a-2026-12-01.vmdk").fileOfAnotherDisk(), Found());
  EXPECT_EQ(fb::SavedDisk(f.mount, f.y).fileOfAnotherDisk(), Found(f.y, f.x));
}

// One export reached through two mount folders: a file's place is the same however
// the folder is spelled, before its folders exist and after.
TEST(SavedDisk, OneFileThroughTwoMountFoldersHasOnePlace) {
  storagetest::StorageRoot storage;
  const std::string one = storage.mountFolder("_backup_nfs1_9"), two = storage.mountFolder("_backup__nfs1_9");
  std::filesystem::create_directories(one);
  std::filesystem::create_directory_symlink(one, two);
  EXPECT_EQ(fb::storagePlaceOf(one, one + "/f/a.vmdk"), fb::storagePlaceOf(two, two + "/f/a.vmdk"));
  EXPECT_NE(fb::storagePlaceOf(one, one + "/f/a.vmdk"), fb::storagePlaceOf(two, two + "/f/b.vmdk"));
  std::filesystem::create_directories(one + "/f");
  EXPECT_EQ(fb::storagePlaceOf(one, one + "/f/a.vmdk"), fb::storagePlaceOf(two, two + "/f/a.vmdk"));
  EXPECT_NE(fb::storagePlaceOf(one, one + "/f/a.vmdk"), fb::storagePlaceOf(one, one + "/g/a.vmdk"));
}

// A restore's copy is whole only when each flat file holds what its descriptor gives.
TEST(SavedDisk, AFlatFileShorterThanItsDescriptorIsNoWholeCopy) {
  SavedDiskFiles f;
  fb::SavedDisk whole(f.mount, f.desc);
  ASSERT_EQ(whole.noteForRead(), nullptr);
  EXPECT_EQ(whole.notedNotWhole(), "");
  ASSERT_EQ(::truncate(f.flat.c_str(), 4095), 0);
  fb::SavedDisk cut(f.mount, f.desc);
  ASSERT_EQ(cut.noteForRead(), nullptr);
  EXPECT_EQ(cut.notedNotWhole(),
            "its flat file (" + f.flat + ") holds 4095 bytes, fewer than the 4096 bytes its descriptor gives");
  EXPECT_EQ(whole.changedSinceNoted(), f.flat);
}

// One rule tells a copy that is there and whole, for the restore (as noted), the
// backup's planning and its record (as the files lie now): the descriptor is
// there and names an extent, and each extent is there and reaches its end, its
// offset included. Of a whole copy, only one in the form this program writes is
// built on.
TEST(SavedDisk, ACopyIsThereAndWholeWhenEachExtentReachesItsEnd) {
  const std::string form = "begins";
  const struct {
    std::string extents;  // the descriptor's extent lines ("-": no descriptor)
    off_t size;           // the flat file's length (-1: no flat file)
    std::string notWhole; // what the verdict names: "" none, "short:<n>", "gone", "desc", "none"
    std::string otherForm;  // a part of the form verdict ("" when the form is this program's)
  } cases[] = {
      {"RW 8 VMFS \"d-flat.vmdk\" 0", 4096, "", ""},
      {"RW 8 VMFS \"d-flat.vmdk\" 0", 4095, "short:4096", ""},
      {"RW 8 VMFS \"d-flat.vmdk\" 0", 8192, "", ""},  // longer than its extent: whole
      {"RW 8 FLAT \"d-flat.vmdk\"", 4096, "", ""},
      {"RW 8 FLAT \"d-flat.vmdk\" 100", 55296, "", "begins 51200 bytes into"},
      {"RW 8 FLAT \"d-flat.vmdk\" 100", 55295, "short:55296", ""},
      {"RW 8 FLAT \"d-flat.vmdk\" 100", 4096, "short:55296", ""},
      {"RW 8 SPARSE \"d-flat.vmdk\"", 0, "", "is no flat extent"},
      {"RW 8 VMFS \"d-flat.vmdk\" 0", -1, "gone", ""},
      {"RW 8 VMFS \"other-flat.vmdk\" 0", 4096, "gone:other-flat", ""},
      {"RW 8 VMFS \"d-flat.vmdk\" 0\nRW 8 VMFS \"d-flat.vmdk\" 8", 8192, "", "names 2 extents"},
      {"RW 8 VMFS \"d-flat.vmdk\" 0\nRW 8 VMFS \"d-s2.vmdk\" 0", 4096, "gone:d-s2", ""},
      {"", 4096, "none", ""},
      {"-", 4096, "desc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extents + " over " + std::to_string(c.size));
    SavedDiskFiles f;
    if (c.extents == "-") {
      std::filesystem::remove(f.desc);
    } else {
      testsupport::WriteFile(f.desc, "# Disk DescriptorFile\n" + c.extents + "\n");
    }
    if (c.size < 0) {
      std::filesystem::remove(f.flat);
    } else {
      ASSERT_EQ(::truncate(f.flat.c_str(), c.size), 0);
    }
    std::string want;
    if (c.notWhole.rfind("short:", 0) == 0) {
      want = "its flat file (" + f.flat + ") holds " + std::to_string(c.size) + " bytes, fewer than the " +
             c.notWhole.substr(6) + " bytes its descriptor gives";
    } else if (c.notWhole.rfind("gone", 0) == 0) {
      const std::string name = c.notWhole == "gone" ? "d-flat" : c.notWhole.substr(5);
      want = "its flat file (" + f.mount + "/vm/" + name + ".vmdk) is not there";
    } else if (c.notWhole == "none") {
      want = "its descriptor (" + f.desc + ") names no extent";
    } else if (c.notWhole == "desc") {
      want = "its descriptor (" + f.desc + ") is not there";
    }
    fb::SavedDisk saved(f.mount, f.desc);
    const fb::CopyVerdict now = saved.verdict();
    EXPECT_EQ(now.notWhole, want);
    if (c.otherForm.empty()) {
      EXPECT_EQ(now.otherForm, "");
    } else {
      EXPECT_NE(now.otherForm.find(c.otherForm), std::string::npos) << now.otherForm;
    }
    EXPECT_EQ(now.diskBytes, want.empty() && c.otherForm.empty() ? 4096 : 0);
    ASSERT_EQ(saved.noteForRead(), nullptr);
    EXPECT_EQ(saved.notedNotWhole(), want);
  }
}

// Whether the job wrote to a copy or not, it is recorded complete only while it
// is there and whole; one that is not gets the mark "*" (the next backup makes it
// anew) and its record is forgotten, unless another job's mark lies there or no
// descriptor is left to mark.
TEST(SavedDisk, ACopyThatIsNotThereIsNeverRecordedComplete) {
  enum class Gone { Nothing, Flat, Descriptor, All, CutUnderOtherMark };
  for (Gone g : {Gone::Nothing, Gone::Flat, Gone::Descriptor, Gone::All, Gone::CutUnderOtherMark}) {
    SCOPED_TRACE(static_cast<int>(g));
    SavedDiskFiles f;
    const std::string mark = fb::partialMarkPath(f.desc);
    const std::string other = fb::partialMarkText("52/1", "job-b");
    fb::SavedDisk saved(f.mount, f.desc, "job-a");
    saved.readPlannedMark();
    if (g == Gone::CutUnderOtherMark) {
      // Another job took the copy over meanwhile.
      ASSERT_EQ(saved.markChanging("52/1", noForget), "");
      testsupport::WriteFile(mark, other);
    }
    switch (g) {
      case Gone::Nothing:
        break;
      case Gone::Flat:
        std::filesystem::remove(f.flat);
        break;
      case Gone::Descriptor:
        std::filesystem::remove(f.desc);
        break;
      case Gone::All:
        std::filesystem::remove_all(f.mount + "/vm");
        break;
      case Gone::CutUnderOtherMark:
        ASSERT_EQ(::truncate(f.flat.c_str(), 0), 0);
        break;
    }
    int forgot = 0;
    ferrow::err::Err e = complete(saved, forgot);
    if (g == Gone::Nothing) {
      EXPECT_EQ(e, nullptr);
      EXPECT_FALSE(std::filesystem::exists(mark));
      continue;
    }
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code(), "ebackup-incomplete-copy");
    EXPECT_NE(e->Error().find("The saved disk (" + f.desc + ") is not whole: its "), std::string::npos) << e->Error();
    if (g == Gone::CutUnderOtherMark) {
      EXPECT_EQ(testsupport::ReadFile(mark), other);
      EXPECT_EQ(forgot, 0);
    } else if (g == Gone::Flat) {
      EXPECT_EQ(testsupport::ReadFile(mark), fb::partialMarkText("*", "job-a"));
      EXPECT_EQ(forgot, 1);
    } else {
      // No descriptor, nothing to mark: its record alone goes, and no folder is made.
      EXPECT_FALSE(std::filesystem::exists(mark));
      EXPECT_EQ(std::filesystem::exists(f.mount + "/vm"), g == Gone::Descriptor);
      EXPECT_EQ(forgot, 1);
    }
  }
}

// Block by block the writer finds a flat file cut short under it, before later
// blocks could grow it back; the copy it abandons then is made anew next time.
TEST(SavedDisk, AFlatFileCutWhileWrittenStopsTheCopy) {
  SavedDiskFiles f;
  const std::string mark = fb::partialMarkPath(f.desc);
  fb::SavedDisk saved(f.mount, f.desc, "job-a");
  saved.readPlannedMark();
  ASSERT_EQ(saved.markChanging("52/1", noForget), "");
  ASSERT_EQ(saved.beforeOpen(), nullptr);
  ASSERT_EQ(saved.afterOpen(), nullptr);
  saved.watchWrites();
  EXPECT_EQ(saved.checkWhileWriting(), nullptr);
  ASSERT_EQ(::truncate(f.flat.c_str(), 8192), 0);  // longer than its extent: still whole
  EXPECT_EQ(saved.checkWhileWriting(), nullptr);
  ASSERT_EQ(::truncate(f.flat.c_str(), 1024), 0);
  ferrow::err::Err e = saved.checkWhileWriting();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Error(), "The saved disk (" + f.desc + ") is not whole: its flat file (" + f.flat +
                            ") holds 1024 bytes, fewer than the 4096 bytes its descriptor gives; the copy is not "
                            "recorded complete. (ebackup-incomplete-copy)");
  EXPECT_EQ(testsupport::ReadFile(mark), fb::partialMarkText("52/1", "job-a"));
  int forgot = 0;
  saved.abandonCopy([&] {
    forgot++;
    return std::string();
  });
  EXPECT_EQ(testsupport::ReadFile(mark), fb::partialMarkText("*", "job-a"));
  EXPECT_EQ(forgot, 1);

  // A copy that failed otherwise keeps the mark it had.
  SavedDiskFiles g;
  fb::SavedDisk other(g.mount, g.desc, "job-b");
  other.readPlannedMark();
  ASSERT_EQ(other.markChanging("52/1", noForget), "");
  other.abandonCopy(noForget);
  EXPECT_EQ(testsupport::ReadFile(fb::partialMarkPath(g.desc)), fb::partialMarkText("52/1", "job-b"));
}

// An incremental builds only on the copy its records speak of: the copy's own
// record names the source disk and, as the snapshot it holds or as the one the
// copy that wrote it started from, the change id the incremental starts from.
TEST(SavedDisk, ACopyIsBuiltOnOnlyWhenItsRecordHoldsTheChangeId) {
  using fb::SavedCopyRecord;
  auto record = [](const std::string& uuid, const std::string& changeId, const std::string& prev) {
    SavedCopyRecord r;
    r.sourceUuid = uuid;
    r.changeId = changeId;
    r.prevChangeId = prev;
    return r;
  };
  auto unread = [](const std::string& why) {
    SavedCopyRecord r;
    r.why = why;
    return r;
  };
  struct Case {
    const char* name;
    SavedCopyRecord record;
    std::string want;  // "" or a part of what the copy holds instead
  } cases[] = {
      {"holds it", record("uuid-1", "c/5", "c/4"), ""},
      // Completed, or not (its mark then decides), before the records were stored.
      {"made from it", record("uuid-1", "c/6", "c/5"), ""},
      {"an older copy", record("uuid-1", "c/3", "c/2"), "holds change id (c/3), not (c/5)"},
      {"an older base copy", record("uuid-1", "c/3", "*"), "holds change id (c/3), not (c/5)"},
      {"a copy of another chain", record("uuid-1", "c/7", "c/6"), "holds change id (c/7), not (c/5)"},
      {"no record", unread("open x: No such file or directory"),
       "has no readable record of the change id it holds (open x: No such file or directory)"},
      {"a record naming none", record("uuid-1", "", "*"), "has no readable record of the change id it holds (it names none)"},
      {"another source disk", record("uuid-2", "c/5", "*"), "is the copy of another source disk (uuid-2), not (uuid-1)"},
      {"a record naming no source disk", record("", "c/5", "*"), "is the copy of another source disk (), not (uuid-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string why = fb::copyNotHolding(c.record, "uuid-1", "c/5");
    if (c.want.empty()) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.want), std::string::npos) << why;
    }
  }
  // No copy is made from "*" or from nothing.
  EXPECT_NE(fb::copyNotHolding(record("uuid-1", "c/5", "*"), "uuid-1", "*"), "");
  EXPECT_NE(fb::copyNotHolding(record("uuid-1", "", ""), "uuid-1", ""), "");

  // What planning finds beside the copy is its per-disk file, read from the storage.
  SavedDiskFiles files;
  fb::SavedDisk saved(files.mount, files.desc);
  const std::string json = files.mount + "/vm/d.json";
  // Missing or not decoded: a base copy replaces it. A folder there can be
  // neither read nor replaced.
  EXPECT_NE(saved.readPlannedRecord().why, "");
  EXPECT_FALSE(saved.readPlannedRecord().blocked);
  testsupport::WriteFile(json, "{\"changeId\": ");
  EXPECT_NE(saved.readPlannedRecord().why, "");
  EXPECT_FALSE(saved.readPlannedRecord().blocked);
  std::filesystem::remove(json);
  std::filesystem::create_directories(json);
  EXPECT_NE(saved.readPlannedRecord().why, "");
  EXPECT_TRUE(saved.readPlannedRecord().blocked);
  std::filesystem::remove(json);
  testsupport::WriteFile(json, R"({"changeId": "c/5", "prevChangeId": "c/4", "sourceUuid": "uuid-1"})");
  const SavedCopyRecord& read = saved.readPlannedRecord();
  EXPECT_EQ(read.why, "");
  EXPECT_EQ(fb::copyNotHolding(read, "uuid-1", "c/5"), "");
  EXPECT_EQ(fb::copyNotHolding(read, "uuid-1", "c/6"), "holds change id (c/5), not (c/6)");
}
