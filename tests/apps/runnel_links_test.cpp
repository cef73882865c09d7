// Whole runs over symbolic links on either side: whatever a link points at
// outside the local root is neither read, written nor deleted, a skipped
// link keeps the other side's copy of its path, a link cycle ends, and none
// of it makes a run fail. Local links whose target stays inside the root
// may be followed when the profile allows it; a server link to a file
// reads as that file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "apps/runner_harness.h"

namespace tw::test {
namespace {

constexpr int kCommandLineRun = 3;

struct Method {
  const char* name;
  TSyncMethodValue value;
};

constexpr Method kMethods[] = {
    {"upload", smvUpdateRemote},  {"upload with deletion", smvUpdateRemoteDelete},
    {"download", smvUpdateLocal}, {"download with deletion", smvUpdateLocalDelete},
    {"two-way", smvBiSync},
};

// One planted arrangement: links below the local root (relative path ->
// target, where "@" stands for the outside folder) and the server's files.
struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;
  Tree remote;
  bool temp_files = true;
  // Only downloads meet the link: one writes the server's files in its
  // place (the link itself goes, its target stays as it was).
  bool replaced_by_download = false;
};

const LinkCase kCases[] = {
    {"folder link to outside",
     {{"out", "@"}},
     {{"out/secret.txt", "server"}, {"out/new.txt", "n"}}},
    {"file link to outside", {{"report.txt", "@secret.txt"}}, {{"report.txt", "server"}}},
    {"final-name link with temporary files off",
     {{"report.txt", "@secret.txt"}},
     {{"report.txt", "server"}},
     false},
    {"planted temporary-name link",
     {{"report.txt.tidewell_buffer", "@secret.txt"}},
     {{"report.txt", "server"}},
     true,
     true},
    {"link cycle", {{"loop", "."}, {"a/up", ".."}}, {{"loop/x.txt", "x"}, {"a/up/y.txt", "y"}}},
};

struct Stamp {
  std::string content;
  fs::file_time_type mtime;
};

std::map<std::string, Stamp> Snapshot(const std::string& root) {
  std::map<std::string, Stamp> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    out[fs::relative(e.path(), root).string()] = {
        e.is_directory() ? "" : ReadAll(e.path().string()), fs::last_write_time(e.path())};
  return out;
}

bool SameSnapshot(const std::map<std::string, Stamp>& a, const std::map<std::string, Stamp>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
    if (i->first != j->first || i->second.content != j->second.content ||
        i->second.mtime != j->second.mtime)
      return false;
  return true;
}

class LocalLinks : public ::testing::TestWithParam<Proto> {};

TEST_P(LocalLinks, NothingOutsideTheRootIsTouchedAndTheServersCopiesStay) {
  int id = 3600 + (GetParam() == Proto::kSftp ? 100 : 0);
  for (const LinkCase& c : kCases) {
    for (const Method& m : kMethods) {
      const bool uploads = m.value == smvUpdateRemote || m.value == smvUpdateRemoteDelete;
      if (c.replaced_by_download && uploads) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      RunnerSetup setup;
      TW_INIT_RUNNER(setup, GetParam(), "Links" + std::to_string(id), std::to_string(id));
      ++id;
      setup.profile->SyncMethod.Value = m.value;
      setup.profile->UseTempFile = c.temp_files;
      ASSERT_TRUE(setup.Save());
      const std::string outside = setup.scratch.path() + "outside/";
      fs::create_directories(outside);
      setup.env.Put(outside, "secret.txt", "secret");
      setup.env.Put(outside, "keep/inner.txt", "inner");
      for (const auto& [rel, value] : c.remote) setup.env.PutRemote(rel, value);
      setup.env.PutLocal("plain.txt", "plain");
      for (const auto& [rel, target] : c.links) {
        const std::string path = setup.local + rel;
        fs::create_directories(fs::path(path).parent_path());
        const std::string to = target[0] == '@' ? outside + target.substr(1) : target;
        ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0) << path;
      }
      const auto outside_before = Snapshot(outside);

      for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(RunRunner(setup.profile->ID, kCommandLineRun), 0) << "run " << run;
        EXPECT_TRUE(SameSnapshot(Snapshot(outside), outside_before))
            << "run " << run << ", outside now:\n"
            << Show(ReadTree(outside));
      }
      const Tree remote = ReadTree(setup.remote_fs);
      for (const auto& [rel, value] : c.remote) {
        auto it = remote.find(rel);
        EXPECT_TRUE(it != remote.end() && it->second == value) << rel << " on the server:\n"
                                                               << Show(remote);
      }
      if (c.replaced_by_download) {
        for (const auto& [rel, value] : c.remote) EXPECT_EQ(ReadAll(setup.local + rel), value);
        for (const auto& [rel, target] : c.links)
          EXPECT_FALSE(fs::exists(fs::symlink_status(setup.local + rel))) << rel;
        continue;
      }
      for (const auto& [rel, target] : c.links) {
        struct stat st {};
        EXPECT_TRUE(lstat((setup.local + rel).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << rel;
        // The server holds the link's path only when it had it before.
        bool planted = false;
        for (const auto& [r, v] : c.remote) planted |= r.rfind(rel, 0) == 0;
        if (!planted) {
          for (const auto& [r, v] : remote)
            EXPECT_NE(r.rfind(rel, 0), 0u) << r << " reached the server";
        }
      }
      EXPECT_NE(ReadRunLog(setup).find("Symbolic link skipped: "), std::string::npos);
      EXPECT_TRUE(Leftovers(ReadTree(setup.local)).empty());
    }
  }
}

TEST_P(LocalLinks, LinksInsideTheRootAreFollowedOnceWhenTheProfileAllowsIt) {
  RunnerSetup setup;
  const int id = 3590 + (GetParam() == Proto::kSftp ? 1 : 0);
  TW_INIT_RUNNER(setup, GetParam(), "LinksInside" + std::to_string(id), std::to_string(id));
  setup.profile->SyncMethod.Value = smvUpdateRemote;
  setup.profile->FollowLinksInsideRoot = true;
  ASSERT_TRUE(setup.Save());
  const std::string outside = setup.scratch.path() + "outside/";
  fs::create_directories(outside);
  setup.env.Put(outside, "secret.txt", "secret");
  setup.env.PutLocal("docs/a.txt", "a");
  const auto link = [&](const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), (setup.local + rel).c_str()), 0) << rel;
  };
  link("docs/a.txt", "alias.txt");
  link("docs", "mirror");
  link("..", "docs/up");
  link(".", "loop");
  link(outside + "secret.txt", "leak.txt");

  EXPECT_EQ(RunRunner(setup.profile->ID, kCommandLineRun), 0);
  const Tree want = {{"alias.txt", "a"},
                     {"docs/", ""},
                     {"docs/a.txt", "a"},
                     {"mirror/", ""},
                     {"mirror/a.txt", "a"}};
  // "mirror" is walked as a folder of its own once; the links back to the
  // root ("loop", "docs/up", "mirror/up") lead to folders already walked.
  const Tree remote = ReadTree(setup.remote_fs);
  EXPECT_EQ(remote, want) << Show(remote);
  const std::string log = ReadRunLog(setup);
  EXPECT_NE(log.find("Symbolic link skipped: " + setup.local + "leak.txt"), std::string::npos)
      << log;
}

class ServerLinks : public ::testing::TestWithParam<Proto> {};

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The server holds links to a folder outside the user's folder, to the
// folder itself and to its parent (cycles), a broken link and a link to a
// file; the local side has a folder named like one of the folder links.
// Folder links and broken links are passed over with a line in the log,
// never deleted, never written through; a link to a file arrives as the
// file. ProFTPD lists no link that leads out of its root folder at all.
TEST_P(ServerLinks, FolderAndBrokenLinksAreSkippedAndFileLinksArriveAsFiles) {
  const bool sftp = GetParam() == Proto::kSftp;
  int id = 3800 + (sftp ? 100 : 0);
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    RunnerSetup setup;
    TW_INIT_RUNNER(setup, GetParam(), "ServerLinks" + std::to_string(id), std::to_string(id));
    ++id;
    setup.profile->SyncMethod.Value = m.value;
    ASSERT_TRUE(setup.Save());
    const std::string outside = setup.scratch.path() + "outside/";
    fs::create_directories(outside);
    setup.env.Put(outside, "secret.txt", "secret");
    setup.env.PutRemote("real.txt", "real");
    setup.env.PutRemote("docs/a.txt", "a");
    setup.env.PutLocal("loop/keep.txt", "keep");
    const std::vector<std::pair<std::string, std::string>> links = {
        {"out", outside}, {"loop", "."}, {"docs/up", ".."}, {"broken", "nowhere"}};
    for (const auto& [rel, target] : links)
      ASSERT_EQ(symlink(target.c_str(), (setup.remote_fs + rel).c_str()), 0) << rel;
    ASSERT_EQ(symlink("real.txt", (setup.remote_fs + "alias.txt").c_str()), 0);
    const auto outside_before = Snapshot(outside);

    Tree local_after, remote_after;
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(RunRunner(setup.profile->ID, kCommandLineRun), 0) << "run " << run << "\n"
                                                                  << ReadRunLog(setup);
      const Tree local = ReadTree(setup.local), remote = ReadTree(setup.remote_fs);
      if (run == 1) {
        EXPECT_EQ(local, local_after) << "the second run changed the local side";
        EXPECT_EQ(remote, remote_after) << "the second run changed the server";
      }
      local_after = local, remote_after = remote;
    }
    EXPECT_TRUE(SameSnapshot(Snapshot(outside), outside_before)) << Show(ReadTree(outside));
    for (const auto& [rel, target] : links) EXPECT_TRUE(IsLink(setup.remote_fs + rel)) << rel;
    EXPECT_FALSE(fs::exists(setup.remote_fs + "keep.txt")) << "uploaded through a link";
    EXPECT_EQ(ReadAll(setup.local + "loop/keep.txt"), "keep");
    const bool downloads = m.value != smvUpdateRemote && m.value != smvUpdateRemoteDelete;
    if (downloads) {
      EXPECT_EQ(ReadAll(setup.local + "alias.txt"), "real");
      EXPECT_EQ(ReadAll(setup.local + "docs/a.txt"), "a");
    }
    for (const char* rel : {"out", "broken", "docs/up"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(setup.local + rel))) << rel;
    EXPECT_TRUE(Leftovers(local_after).empty()) << Show(local_after);
    EXPECT_TRUE(Leftovers(remote_after).empty()) << Show(remote_after);
    const std::string log = ReadRunLog(setup);
    EXPECT_NE(log.find("Server folder link skipped: " + setup.remote_name + "/loop"),
              std::string::npos)
        << log;
    if (sftp) {
      EXPECT_NE(log.find("Broken server link skipped: " + setup.remote_name + "/broken"),
                std::string::npos)
          << log;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, ServerLinks, ::testing::Values(Proto::kFtp, Proto::kSftp),
                         [](const auto& info) { return std::string(ProtoName(info.param)); });

INSTANTIATE_TEST_SUITE_P(Servers, LocalLinks, ::testing::Values(Proto::kFtp, Proto::kSftp),
                         [](const auto& info) { return std::string(ProtoName(info.param)); });

}  // namespace
}  // namespace tw::test
