// What lies in the storage is untrusted: links and FIFOs planted below the mount
// folder never make a storage step write, create or read outside it, nor block.
#include "backup/storage/safefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "backup/common/disk_metadata.h"
#include "backup/common/metadata_file.h"
#include "backup/storage/configcopy.h"
#include "backup/storage/datastore.h"
#include "backup/storage/partial.h"
#include "backup/storage/verify.h"
#include "storage_fixture.h"

namespace {

// Every entry below a folder with its type and content, to see that nothing changed.
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string p = e.path();
    // A link is recorded as "link" and never read, and the iterator does not descend into linked
    // folders, so taking the snapshot never reads through a planted entry; a folder is "dir" and
    // any other entry is its content.
    out[p] = e.is_symlink() ? "link" : e.is_directory() ? "dir" : ReadFile(p);
  }
  return out;
}

// The folders a case works on: vm() is the machine folder below the mount, where most cases plant
// their entry.
struct Env {
  std::string mount;    // the trusted mount folder
  std::string outside;  // a folder outside it, with a secret file
  std::string vm() const { return mount + "/vm1"; }
};

}  // namespace

// Each case plants one entry, snapshots the outside folder, runs one storage step, then checks the
// step's result and that the outside folder is unchanged.
TEST(StorageEntries, PlantedLinksAndFifosAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const Env&)> plant;
    std::function<bool(const Env&)> step;  // true when the step reported success
    bool succeeds;                          // the step may still succeed (the planted entry is replaced)
  };
  // An ASSERT inside a lambda returning void only leaves the lambda, so a failed plant shows as a
  // failure without stopping the loop.
  auto link = [](const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); };
  auto fifo = [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
  // PrevChangeId "*" makes the step build the disk anew (base), while "52 aa/1" asks for an
  // incremental copy; TotalBytes is 1 << 20 = 1048576.
  auto diskSpec = [](const std::string& prev) {
    fb::DiskSpec d;
    d.SourcePath = "[ds1] vm1/disk.vmdk";
    d.PrevChangeId = prev;
    d.TotalBytes = 1 << 20;
    return d;
  };
  // The path is parsed against the single mount point ds1; a parse failure counts as a failed
  // step, and otherwise success means createOrResizeDestDisk returned an empty error in .second.
  auto prepare = [&](const Env& e, const std::string& prev) {
    fb::MountPoints mp{{"ds1", e.mount}};
    auto [p, perr] = fb::parseDatastorePath(mp, "[ds1] vm1/disk.vmdk", "");
    if (perr) return false;
    return fb::createOrResizeDestDisk({}, e.mount, p, diskSpec(prev), [] { return std::string(); }).second.empty();
  };
  // The validator accepts every value, so success depends only on whether loadDocument could open
  // and read the file; success is an empty error string.
  auto load = [](const Env& e, const std::string& path) {
    return fb::loadDocument(e.mount, path, [](const ferrow::backup::jsoncodec::Value&) { return true; }).empty();
  };
  const std::string vmx = "ZGF0YQ==";  // "data"
  const Case cases[] = {
      {"flat file links outside, incremental",
       [&](const Env& e) { link(e.outside + "/secret", e.vm() + "/disk-flat.vmdk"); },
       [&](const Env& e) { return prepare(e, "52 aa/1"); }, false},
      {"flat file links outside, base (the link is replaced)",
       [&](const Env& e) { link(e.outside + "/secret", e.vm() + "/disk-flat.vmdk"); },
       [&](const Env& e) { return prepare(e, "*"); }, true},
      {"descriptor links outside",
       [&](const Env& e) { link(e.outside + "/secret", e.vm() + "/disk.vmdk"); },
       [&](const Env& e) { return prepare(e, "*"); }, false},
      {"descriptor names an extent outside",
       [&](const Env& e) {
         // The flat file has exactly TotalBytes of zeros, so the only wrong part is the extent
         // name in the descriptor.
         WriteFile(e.vm() + "/disk-flat.vmdk", std::string(1 << 20, '\0'));
         WriteFile(e.vm() + "/disk.vmdk", "RW 2048 VMFS \"../../../outside/secret\"\n");
       },
       [&](const Env& e) { return prepare(e, "52 aa/1"); }, false},
      {"machine folder links outside",
       [&](const Env& e) {
         // The machine folder was just made and is empty, so remove succeeds and the link takes
         // its name.
         std::filesystem::remove(e.vm());
         link(e.outside, e.vm());
       },
       [&](const Env& e) { return prepare(e, "*"); }, false},
      {"metadata file links outside",
       [&](const Env& e) { link(e.outside + "/secret", e.vm() + "/backupMetadata.json"); },
       [&](const Env& e) { return load(e, e.vm() + "/backupMetadata.json"); }, false},
      {"metadata file is a FIFO",
       [&](const Env& e) { fifo(e.vm() + "/backupMetadata.json"); },
       [&](const Env& e) { return load(e, e.vm() + "/backupMetadata.json"); }, false},
      {"metadata written through a linked folder",
       [&](const Env& e) {
         std::filesystem::remove(e.vm());
         link(e.outside, e.vm());
       },
       [&](const Env& e) { return fb::writeLogged(e.mount, e.vm() + "/disk.json", "{}", "%s").empty(); }, false},
      {"vmx copy is a dangling link",
       [&](const Env& e) { link(e.outside + "/new", e.vm() + "/vm.vmx"); },
       [&](const Env& e) { return fb::createFileFromBase64Data(e.vm() + "/vm.vmx", vmx, e.mount) == nullptr; },
       false},
      {"vmx copy is a FIFO",
       [&](const Env& e) { fifo(e.vm() + "/vm.vmx"); },
       [&](const Env& e) { return fb::createFileFromBase64Data(e.vm() + "/vm.vmx", vmx, e.mount) == nullptr; },
       false},
      {"marker is a dangling link",
       [&](const Env& e) { link(e.outside + "/new", e.mount + "/.vm-1.X.42"); },
       [&](const Env& e) { return fb::touchFile(e.mount, "vm-1", "X", 42, "").empty(); }, false},
      {"marker is a FIFO",
       [&](const Env& e) { fifo(e.mount + "/.vm-1.X.42"); },
       [&](const Env& e) { return fb::touchFile(e.mount, "vm-1", "X", 42, "").empty(); }, false},
      {"being-changed mark through a linked folder",
       [&](const Env& e) {
         std::filesystem::remove(e.vm());
         link(e.outside, e.vm());
       },
       [&](const Env& e) { return fb::makePartialMark(e.mount, e.vm() + "/disk.vmdk", "*").empty(); }, false},
      {"checked descriptor is a FIFO",
       [&](const Env& e) { fifo(e.vm() + "/disk.vmdk"); },
       [&](const Env& e) {
         // verifyDisk reports success as a null result, so the lambda returns true only when the
         // check passed.
         return fb::verifyDisk({}, {{"ds1", e.mount}}, diskSpec("*"), fb::UploadLogFn{}) == nullptr;
       },
       false},
      {"checked folder links outside (its .nfs entries stay)",
       [&](const Env& e) {
         // The .nfs1 file lies outside; the snapshot comparison shows that the check never removed
         // it through the linked folder.
         WriteFile(e.outside + "/.nfs1", "x");
         std::filesystem::remove(e.vm());
         link(e.outside, e.vm());
       },
       [&](const Env& e) {
         return fb::verifyDisk({}, {{"ds1", e.mount}}, diskSpec("*"), fb::UploadLogFn{}) == nullptr;
       },
       false},
      {"saved disk's per-disk file links outside",
       [&](const Env& e) {
         // The descriptor names only the local flat extent, so the linked disk.json is the sole
         // entry that points outside.
         WriteFile(e.vm() + "/disk.vmdk", "RW 2048 VMFS \"disk-flat.vmdk\"\n");
         link(e.outside + "/secret", e.vm() + "/disk.json");
       },
       [&](const Env& e) { return fb::checkStorageFile(e.mount, e.vm() + "/disk.json") == nullptr; }, false},
      {"saved disk's flat extent links outside",
       [&](const Env& e) {
         WriteFile(e.vm() + "/disk.vmdk", "RW 2048 VMFS \"disk-flat.vmdk\"\n");
         link(e.outside + "/secret", e.vm() + "/disk-flat.vmdk");
       },
       [&](const Env& e) { return fb::checkSavedDiskFiles(e.mount, e.vm() + "/disk.vmdk") == nullptr; }, false},
  };
  // Every case gets a fresh StorageRoot, so an entry planted by one case never affects the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StorageRoot root;
    // The outside folder sits beside the mount folder below the same root, so a relative name such
    // as "../../../outside/secret" can reach it.
    Env env{root.mountFolder("x_1"), root.root() + "/outside"};
    ASSERT_EQ(fb::MkdirAll(env.vm(), 0755), "");
    ASSERT_EQ(fb::MkdirAll(env.outside, 0755), "");
    WriteFile(env.outside + "/secret", "SECRET");
    ASSERT_EQ(::chmod((env.outside + "/secret").c_str(), 0600), 0);
    c.plant(env);
    // The snapshot is taken after planting, so the planted entries themselves are allowed; only a
    // change made by the step fails the comparison.
    const auto before = Snapshot(env.outside);
    EXPECT_EQ(c.step(env), c.succeeds);
    // An unchanged snapshot also means no dangling link's target, such as outside/new, was
    // created.
    EXPECT_EQ(Snapshot(env.outside), before);
  }
}

// CheckBelow returns 0 or an errno value: ENOENT for a missing entry, EXDEV for a path above the
// root, and ELOOP for a link on the way.
TEST(StorageEntries, ReadsOfARegularFileBelowTheRoot) {
  TempDir dir;
  ASSERT_EQ(fb::MkdirAll(dir.file("a/b"), 0755), "");
  WriteFile(dir.file("a/b/f"), "text");
  fb::UniqueFd fd;
  // The descriptor is handed back through fd; 0 means the open succeeded.
  ASSERT_EQ(fb::OpenFileBelow(dir.path(), dir.file("a/b/f"), O_RDONLY, 0, fd), 0);
  char buf[8] = {};
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 4);  // the descriptor blocks as usual again
  EXPECT_EQ(fb::CheckBelow(dir.path(), dir.file("a/b/f")), 0);
  // The final true argument lets the check accept a folder, here a/b.
  EXPECT_EQ(fb::CheckBelow(dir.path(), dir.file("a/b"), true), 0);
  EXPECT_EQ(fb::CheckBelow(dir.path(), dir.file("a/missing")), ENOENT);
  EXPECT_EQ(fb::CheckBelow(dir.path(), dir.file("a/../../x")), EXDEV);  // never above the root
  // The root itself may be a link (an export used in place may be reached through one).
  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("root").c_str()), 0);
  // Passed as the root, the link is accepted; the same link met below dir.path() is refused with
  // ELOOP on the next line.
  EXPECT_EQ(fb::CheckBelow(dir.file("root"), dir.file("root/b/f")), 0);
  EXPECT_EQ(fb::CheckBelow(dir.path(), dir.file("root/b/f")), ELOOP);
}

// FittingName builds "." + base + ".01234567.tmp" and cuts the base so the whole name stays within
// 255 bytes: 1 + 241 + 13 = 255, so at most 241 bytes of base are kept.
TEST(StorageEntries, NamesWithinTheLimit) {
  struct Case {
    std::string base;
    size_t kept;
  } cases[] = {
      {"disk.json", 9},
      {std::string(241, 'a'), 241},
      {std::string(242, 'a'), 241},
      {std::string(300, 'a'), 241},
      {std::string(240, 'a') + "\xc3\xa9", 240},  // a two-byte character is kept whole or not at all
  };
  for (const auto& c : cases) {
    const std::string name = fb::FittingName(".", c.base, ".01234567.tmp");
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name, "." + c.base.substr(0, c.kept) + ".01234567.tmp") << c.base.size();
  }
}

// A stale lock (a folder that may hold files) goes with what it holds, never
// through a link: a link on the way or at the lock leaves all as it is, a link
// inside it goes itself and what it leads to stays.
TEST(StorageEntries, LockTreeRemovedWithoutFollowingALink) {
  auto link = [](const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); };
  // A lock tree holds a file at its top and a file inside a nested folder, so a removal must
  // recurse.
  auto lockTree = [](const std::string& lock) {
    ASSERT_EQ(fb::MkdirAll(lock + "/inner", 0755), "");
    WriteFile(lock + "/owner", "12345");
    WriteFile(lock + "/inner/x", "y");
  };
  struct Case {
    const char* name;
    std::function<void(const Env&, const std::string& lock)> plant;
    // The captureless lambdas below convert to this function pointer; it chooses the path that is
    // removed, which is the lock itself in most cases.
    std::string (*path)(const Env&, const std::string& lock);  // what is removed
    int want;
    bool lockStays;
  };
  auto theLock = [](const Env&, const std::string& lock) { return lock; };
  const Case cases[] = {
      {"a plain folder with files and a folder", [&](const Env&, const std::string& l) { lockTree(l); }, theLock, 0,
       false},
      {"a plain file", [](const Env&, const std::string& l) { WriteFile(l, ""); }, theLock, 0, false},
      {"a FIFO inside, never opened",
       [&](const Env&, const std::string& l) {
         lockTree(l);
         ASSERT_EQ(::mkfifo((l + "/inner/fifo").c_str(), 0600), 0);
       },
       theLock, 0, false},
      {"missing", [](const Env&, const std::string&) {}, theLock, ENOENT, false},
      {"a link at the lock",
       [&](const Env& e, const std::string& l) {
         // The real tree lies outside and the lock's name is a link to it; removal fails with
         // ELOOP, and both the link and its target stay.
         lockTree(e.outside + "/disk.vmdk.lck");
         link(e.outside + "/disk.vmdk.lck", l);
       },
       theLock, ELOOP, true},
      {"the machine folder a link",
       [&](const Env& e, const std::string&) {
         // Here the link is one level higher, on the machine folder, so the lock is reached only
         // through it and the result is also ELOOP.
         lockTree(e.outside + "/disk.vmdk.lck");
         std::filesystem::remove(e.vm());
         link(e.outside, e.vm());
       },
       theLock, ELOOP, true},
      {"links inside the lock",
       [&](const Env& e, const std::string& l) {
         lockTree(l);
         lockTree(e.outside + "/other.lck");
         // Both links are removed with the lock; the secret file and other.lck stay, as the
         // snapshot comparison checks.
         link(e.outside + "/secret", l + "/owner-link");
         link(e.outside + "/other.lck", l + "/inner/folder-link");
       },
       theLock, 0, false},
      {"nested deeper than any lock",
       [](const Env&, const std::string& l) {
         std::string deep = l;
         // Twenty nested "d" folders go deeper than the removal accepts, so it stops with
         // ENAMETOOLONG and the lock stays.
         for (int k = 0; k < 20; ++k) deep += "/d";
         ASSERT_EQ(fb::MkdirAll(deep, 0755), "");
       },
       theLock, ENAMETOOLONG, true},
      {"the root itself", [&](const Env&, const std::string& l) { lockTree(l); },
       [](const Env& e, const std::string&) { return e.mount; }, EXDEV, true},
      {"above the root", [&](const Env&, const std::string& l) { lockTree(l); },
       [](const Env& e, const std::string&) { return e.mount + "/../outside"; }, EXDEV, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A plain TempDir is enough here, because RemoveTreeBelow takes the mount folder directly and
    // needs no StorageRoot.
    TempDir dir;
    Env env{dir.file("mount"), dir.file("outside")};
    ASSERT_EQ(fb::MkdirAll(env.vm(), 0755), "");
    ASSERT_EQ(fb::MkdirAll(env.outside, 0755), "");
    WriteFile(env.outside + "/secret", "SECRET");
    const std::string lock = env.vm() + "/disk.vmdk.lck";
    c.plant(env, lock);
    const auto before = Snapshot(env.outside);
    EXPECT_EQ(fb::RemoveTreeBelow(env.mount, c.path(env, lock)), c.want);
    // symlink_status does not follow a link, so a link left at the lock still counts as the lock
    // staying.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(lock)), c.lockStays);
    EXPECT_EQ(Snapshot(env.outside), before);
  }
}
