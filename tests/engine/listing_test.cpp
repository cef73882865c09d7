// Listing: root pairs, the local walk with its filters, merging of remote
// entries, the fast list reader, and whole scans against a server held in
// memory (retries, folders that cannot be listed, stop codes, missing
// roots).
#include <gtest/gtest.h>
#include <sys/time.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/debug.h"
#include "core/filters.h"
#include "core/log_file.h"
#include "core/post_actions.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "engine/file_queue.h"
#include "engine/profile_run.h"
#include "engine/snapshot.h"
#include "net/ftp_list_parser.h"
#include "net/net_errors.h"
#include "platform/event_loop.h"
#include "platform/paths.h"
#include "profile_run_test_access.h"
#include "support/memory_remote.h"
#include "support/temp_dir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using Access = TProfileRunTestAccess;

void MakeFile(const std::string& path, const std::string& content = "x", time_t mtime = 0) {
  ForceDirectories(ExtractFilePath(path));
  test::WriteAll(path, content);
  if (mtime) {
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    utimes(path.c_str(), tv);
  }
}

class ListingTest : public ::testing::Test {
 protected:
  ListingTest() {
    profile_.ID = "0007";
    profile_.Name = "Docs";
    run_ = std::make_unique<TProfileRun>(profile_, tracking_.path());
  }

  std::string Local(const std::string& rel) const { return tree_.path() + rel; }

  // Items other than roots, by local path relative to `base`.
  std::set<std::string> ItemPaths(const std::string& base) {
    std::set<std::string> out;
    for (const auto& item : run_->FileQueue().Items) {
      if (item->IsRootDirectory()) continue;
      const std::string p = item->GetLocalPath();
      out.insert(StartsText(base, p) ? p.substr(base.size()) : p);
    }
    return out;
  }

  TProfileNotify* FindByLocal(const std::string& path) {
    for (const auto& item : run_->FileQueue().Items)
      if (item->GetLocalPath() == path) return item.get();
    return nullptr;
  }

  std::vector<std::pair<std::string, std::string>> Roots() {
    std::vector<std::pair<std::string, std::string>> out;
    for (TProfileNotify* r : Access::RemoteRoots(*run_))
      out.emplace_back(r->GetLocalPath(), r->GetRemotePath());
    return out;
  }

  // A further profile with this fixture's server settings, and a run of it;
  // both live as long as the fixture.
  TProfile& Fresh() {
    auto p = std::make_unique<TProfile>();
    p->ID = std::to_string(100 + profiles_.size());
    p->FTPSite = profile_.FTPSite;
    p->MaxRetryTimes = profile_.MaxRetryTimes;
    profiles_.push_back(std::move(p));
    return *profiles_.back();
  }
  void UseRun(TProfile& p) { run_ = std::make_unique<TProfileRun>(p, tracking_.path()); }

  test::ScopedConfigDir config_;
  test::TempDir tracking_;
  test::TempDir tree_;
  TProfile profile_;
  std::vector<std::unique_ptr<TProfile>> profiles_;
  // Outlives the runs: their clients post their last events to it.
  TEventLoop loop_;
  std::unique_ptr<TProfileRun> run_;
};

TEST_F(ListingTest, MasksTurnSubFoldersIntoRootPairs) {
  for (const char* dir : {"data/a.log/", "data/b.txt/", "data/c.doc/", "data/A.LOGX/"})
    ForceDirectories(Local(dir));
  MakeFile(Local("data/d.log"));  // a file never becomes a root
  profile_.Folders->Add(Local("data/*.log;*.txt"), "/r");
  // The same pair again adds nothing; in other letter case it names other
  // folders.
  profile_.Folders->Add(Local("data/a.log"), "/r/a.log");
  profile_.Folders->Add(Local("data/a.log"), "/R/A.LOG");
  // Remote masks pick local sub-folders and pair them with the parent.
  profile_.Folders->Add(Local("data"), "/s/*.doc");
  profile_.Folders->Add(Local("plain"), "/p/");

  run_->BuildRootFolders();

  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(Roots(), (std::vector<P>{{Local("data/a.log"), "/r/a.log"},
                                     {Local("data/b.txt"), "/r/b.txt"},
                                     {Local("data/a.log"), "/R/A.LOG"},
                                     {Local("data/c.doc"), "/s/c.doc"},
                                     {Local("plain"), "/p"}}));
  // Roots are folders, in both root queues and in the queue; a missing
  // local folder is marked absent.
  for (TProfileNotify* r : Access::LocalRoots(*run_)) {
    EXPECT_TRUE(r->IsRootDirectory());
    EXPECT_EQ(r->GetLocalModified(), r->GetLocalPath() == Local("plain") ? -1.0 : 0.0);
  }
  EXPECT_EQ(run_->FileQueue().Items.size(), 5u);
  EXPECT_TRUE(Access::LocalGroup(*run_).empty());
}

TEST_F(ListingTest, LocalWalkAppliesTheFilters) {
  const time_t now = time(nullptr);
  MakeFile(Local("l/keep.txt"), "0123456789", now - 3600);
  MakeFile(Local("l/big.bin"), std::string(5000, 'b'), now - 3600);
  MakeFile(Local("l/.hidden"), "h", now - 3600);
  MakeFile(Local("l/old.txt"), "o", now - 30 * 86400);
  MakeFile(Local("l/skip.bak"), "t", now - 3600);
  MakeFile(Local("l/sub/inner.txt"), "i", now - 3600);
  MakeFile(Local("l/sub/deeper/x.txt"), "x", now - 3600);
  const std::set<std::string> all = {".hidden",       "keep.txt",   "big.bin",
                                     "old.txt",       "skip.bak",   "sub",
                                     "sub/inner.txt", "sub/deeper", "sub/deeper/x.txt"};
  auto without = [&](std::initializer_list<const char*> gone) {
    std::set<std::string> s = all;
    for (const char* g : gone) s.erase(g);
    return s;
  };
  struct {
    const char* name;
    void (*setup)(TProfile&);
    std::set<std::string> expect;
  } cases[] = {
      {"dot files are ordinary content by default", [](TProfile&) {}, all},
      {"hidden files left out", [](TProfile& p) { p.Exclude->ExcludeHiddenFiles = true; },
       without({".hidden"})},
      {"inclusion applies to files only", [](TProfile& p) { p.Include->Values() = {"*.txt"}; },
       without({".hidden", "big.bin", "skip.bak"})},
      {"exclusion of a mask and a folder",
       [](TProfile& p) {
         p.Exclude->Values() = {"*.bak", "sub"};
       },
       without({"skip.bak", "sub", "sub/inner.txt", "sub/deeper", "sub/deeper/x.txt"})},
      {"no sub-folders", [](TProfile& p) { p.Folders->IncludingSubDirs = false; },
       without({"sub", "sub/inner.txt", "sub/deeper", "sub/deeper/x.txt"})},
      {"size above 1 KB",
       [](TProfile& p) {
         p.Exclude->ExcludeFileSizeGreater = true;
         p.Exclude->FileSizeGreater = 1;
       },
       without({"big.bin"})},
      {"memory-saving items hold the same", [](TProfile& p) { p.SavingMemory = true; }, all},
      {"older than a week",
       [](TProfile& p) {
         p.Exclude->TimeExclusionType = ttDays;
         p.Exclude->TimeExclusionValue = 7;
         p.Exclude->TimeExclusionOption = toOlderThan;
       },
       without({"old.txt"})},
  };
  for (const auto& c : cases) {
    TProfile profile;
    profile.ID = "0008";
    profile.Folders->Add(Local("l"), "/r");
    c.setup(profile);
    profile.Include->RefreshFilters(profile.Folders.get());
    profile.Exclude->RefreshFilters(profile.Folders.get());
    TProfileRun run(profile, tracking_.path());
    run.BuildRootFolders();
    run.ListLocal();
    std::set<std::string> got;
    for (const auto& item : run.FileQueue().Items)
      if (!item->IsRootDirectory()) got.insert(item->GetLocalPath().substr(Local("l/").size()));
    EXPECT_EQ(got, c.expect) << c.name;
    for (const auto& item : run.FileQueue().Items) {
      EXPECT_EQ(dynamic_cast<TProfileNotifyNormal*>(item.get()) != nullptr, profile.SavingMemory)
          << c.name;
    }
    EXPECT_EQ(run.LocalFileNumber, static_cast<int32_t>(c.expect.size())) << c.name;
    EXPECT_TRUE(run.States.Contains(psEndListLocal)) << c.name;
  }

  // What an item carries: UTC time and size from the file, its parent, and
  // the remote path mapped below the root's.
  profile_.Folders->Add(Local("l"), "/r");
  run_->BuildRootFolders();
  run_->ListLocal();
  TProfileNotify* inner = FindByLocal(Local("l/sub/inner.txt"));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->GetRemotePath(), "/r/sub/inner.txt");
  EXPECT_EQ(inner->GetLocalSize(), 1);
  EXPECT_NEAR(inner->GetLocalModified(), UnixToDateTime(now - 3600), 1e-9);
  ASSERT_NE(inner->Parent, nullptr);
  EXPECT_EQ(inner->Parent->GetLocalPath(), Local("l/sub"));
  EXPECT_EQ(inner->Parent->Parent, Access::RemoteRoots(*run_).front());
}

TEST_F(ListingTest, UploadWithoutAnyRootStopsTheScan) {
  profile_.SyncMethod.Value = smvUpdateRemote;
  run_->RunningType = rtPreview;
  run_->BuildRootFolders();
  run_->ListLocal();
  EXPECT_TRUE(run_->ErrorState.ErrorIn(esLocalRootNotExists));
  EXPECT_TRUE(run_->States.Contains(psEndPreview));
  EXPECT_FALSE(run_->States.Contains(psBeginListLocal));
}

// An exception inside the scan (here from a state handler, as a failed
// assertion deep in the listing would raise one) ends the run with a run
// error that names it, and the run still reaches its end; the process
// goes on.
TEST_F(ListingTest, AnExceptionInTheScanBecomesARunError) {
  MakeFile(Local("l/a.txt"));
  profile_.SyncMethod.Value = smvUpdateRemote;
  profile_.Folders->Add(Local("l"), "/r");
  run_->RunningType = rtPreview;
  run_->OnProfileStateChanged = [](TProfileState state, const std::string&) {
    if (state == psBeginListLocal) throw std::runtime_error("listing broke");
  };
  ASSERT_TRUE(run_->Run());
  EXPECT_TRUE(run_->Stopped());
  EXPECT_TRUE(run_->ErrorState.ErrorIn(esScanFailed));
  EXPECT_NE(run_->ErrorState.ToString().find("listing broke"), std::string::npos);
}

// A walk past one of the profile's entry limits stops the scan with an
// error naming the limit; every entry read counts, in all folders for the
// run's limit.
TEST_F(ListingTest, LocalWalkStopsAtTheEntryLimits) {
  for (const char* f : {"l/a.txt", "l/b.txt", "l/sub/c.txt", "l/sub/d.txt"}) MakeFile(Local(f));
  struct {
    const char* name;
    int32_t per_folder, per_run;
    const char* key;  // of the limit passed; nullptr when none is
  } cases[] = {
      {"a folder past its limit", 2, 0, "MaxEntriesPerFolder"},
      {"the run past its limit", 3, 4, "MaxEntriesPerRun"},
      {"a tree within both", 3, 5, nullptr},
      {"no limits", 0, 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TProfile profile;
    profile.ID = "0009";
    profile.Folders->Add(Local("l"), "/r");
    profile.MaxEntriesPerFolder = c.per_folder;
    profile.MaxEntriesPerRun = c.per_run;
    TProfileRun run(profile, tracking_.path());
    run.BuildRootFolders();
    run.ListLocal();
    if (c.key) {
      EXPECT_TRUE(run.ErrorState.ErrorIn(esLocalListingFailed));
      EXPECT_NE(run.LastErrorMessage.find(c.key), std::string::npos) << run.LastErrorMessage;
      EXPECT_TRUE(run.Stopped());
    } else {
      EXPECT_TRUE(run.ErrorState.NoError()) << run.LastErrorMessage;
      EXPECT_EQ(run.LocalFileNumber, 5);
    }
  }
}

TEST_F(ListingTest, NameConversionNamesTheCopyATransferWrites) {
  struct {
    TNameConversion upload, download;
    bool local_exists;
    const char* local_name;
    const char* remote_name;
  } cases[] = {
      {ncCapitalize, ncNone, true, "my file name.txt", "My File Name.txt"},
      {ncUppercase, ncNone, true, "été.txt", "ÉTÉ.TXT"},
      {ncLowercase, ncUppercase, true, "Mixed.TXT", "mixed.txt"},
      {ncAppendNumber, ncNone, true, "a.txt", "a.txt"},
      // A server file keeps its name; its local copy is converted.
      {ncUppercase, ncLowercase, false, "report.txt", "Report.TXT"},
      {ncNone, ncCapitalize, false, "éa B.txt", "éa b.txt"},
  };
  for (const auto& c : cases) {
    profile_.PostRenameRemote->Enabled = true;
    profile_.PostRenameRemote->ConversionType = c.upload;
    profile_.PostRenameLocal->Enabled = true;
    profile_.PostRenameLocal->ConversionType = c.download;
    std::unique_ptr<TProfileNotify> item(Access::NewItem(*run_));
    const std::string name = c.local_exists ? c.local_name : c.remote_name;
    item->SetLocalPath(Local("l/") + name);
    item->SetRemotePath("/r/" + name);
    item->SetLocalModified(c.local_exists ? 45000.0 : -1.0);
    run_->ConvertName(item.get());
    EXPECT_EQ(item->LocalName(), c.local_name) << name;
    EXPECT_EQ(item->RemoteName(), c.remote_name) << name;
  }
  // A disabled slot converts nothing, whatever it stores.
  profile_.PostRenameRemote->Enabled = false;
  EXPECT_EQ(run_->ConvertUploadName("abc"), "abc");
}

// Remote entries merged into a queue whose local side was listed.
class MergeTest : public ListingTest {
 protected:
  void SetUpRoot(TSyncMethodValue method) {
    profile_.SyncMethod.Value = method;
    MakeFile(Local("l/both.txt"));
    ForceDirectories(Local("l/dir"));
    profile_.Folders->Add(Local("l"), "/r");
    run_->BuildRootFolders();
    if (method != smvUpdateLocal) run_->ListLocal();
    run_->FileQueue().AddLocalToHashtable();
    root_ = Access::RemoteRoots(*run_).front();
    Access::FolderBuffer(*run_).clear();
  }

  TProfileNotify* Merge(const std::string& name, bool dir, int64_t size = 7) {
    std::unique_ptr<TProfileNotify> e(Access::NewItem(*run_));
    e->Parent = root_;
    e->SetLocalPath(Local("l/") + name);
    e->SetRemotePath("/r/" + name);
    e->SetIsDirectory(dir);
    e->SetRemoteModified(dir ? 0 : 45000.5);
    e->SetRemoteSize(size);
    return Access::Merge(*run_, root_, std::move(e), false);
  }

  TProfileNotify* root_ = nullptr;
};

TEST_F(MergeTest, EntriesMergeIntoTheirLocalCounterparts) {
  SetUpRoot(smvBiSync);
  TProfileNotify* both = Merge("both.txt", false, 9);
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->GetLocalPath(), Local("l/both.txt"));
  EXPECT_EQ(both->GetRemoteSize(), 9);
  EXPECT_EQ(both->GetRemoteModified(), 45000.5);
  TProfileNotify* dir = Merge("dir", true);
  ASSERT_NE(dir, nullptr);
  TProfileNotify* remote_only = Merge("new.txt", false);
  ASSERT_NE(remote_only, nullptr);
  EXPECT_FALSE(remote_only->LocalExists());
  // Folders, merged or new, wait in the buffer to be listed.
  TProfileNotify* new_dir = Merge("newdir", true);
  EXPECT_EQ(std::vector<TProfileNotify*>(Access::FolderBuffer(*run_).begin(),
                                         Access::FolderBuffer(*run_).end()),
            (std::vector<TProfileNotify*>{dir, new_dir}));
  EXPECT_EQ(run_->RemoteFileNumber, 4);
  // A remote entry the filters drop leaves a mark on the folders above it,
  // so that they are not deleted as empty.
  profile_.Exclude->Values() = {"*.tmp"};
  profile_.Exclude->RefreshFilters(profile_.Folders.get());
  EXPECT_EQ(Merge("junk.tmp", false), nullptr);
  EXPECT_EQ(run_->FileQueue().CountOf(run_->FileQueue().ExcludedSubItems, root_), 1);
  EXPECT_EQ(run_->RemoteFileNumber, 4);
}

TEST_F(MergeTest, BothSideExclusionSparesFolders) {
  profile_.Exclude->ExcludeBothSideFiles = true;
  SetUpRoot(smvBiSync);
  TProfileNotify* both = Merge("both.txt", false);
  ASSERT_NE(both, nullptr);
  EXPECT_TRUE(both->IsExcluded());
  TProfileNotify* dir = Merge("dir", true);
  ASSERT_NE(dir, nullptr);
  EXPECT_FALSE(dir->IsExcluded());
  EXPECT_EQ(run_->RemoteFileNumber, 1);
}

TEST_F(MergeTest, UploadIgnoresServerOnlyEntries) {
  SetUpRoot(smvUpdateRemote);
  const size_t before = run_->FileQueue().Items.size();
  EXPECT_EQ(Merge("server-only.txt", false), nullptr);
  EXPECT_EQ(run_->FileQueue().Items.size(), before);
  EXPECT_EQ(run_->RemoteFileNumber, 0);
  // Upload methods without deletion do not need the excluded-content marks.
  EXPECT_EQ(run_->FileQueue().CountOf(run_->FileQueue().ExcludedSubItems, root_), 0);
}

TEST_F(MergeTest, DownloadLooksUpTheLocalFile) {
  const time_t mtime = time(nullptr) - 7200;
  SetUpRoot(smvUpdateLocal);
  MakeFile(Local("l/there.txt"), "12345", mtime);
  TProfileNotify* there = Merge("there.txt", false);
  ASSERT_NE(there, nullptr);
  EXPECT_NEAR(there->GetLocalModified(), UnixToDateTime(mtime), 1e-9);
  EXPECT_EQ(there->GetLocalSize(), 5);
  TProfileNotify* missing = Merge("missing.txt", false);
  ASSERT_NE(missing, nullptr);
  EXPECT_FALSE(missing->LocalExists());
}

TEST_F(MergeTest, DownloadLeavesOutLocalFilesTheSettingsKeep) {
  SetUpRoot(smvUpdateLocal);
  MakeFile(Local("l/there.txt"));
  MakeFile(Local("l/there2.txt"));
  MakeFile(Local("l/big.bin"), std::string(5000, 'b'));
  TExclude& exclude = *profile_.Exclude;
  EXPECT_FALSE(Merge("there.txt", false)->IsExcluded());
  // Present on both sides: the local copy is not overwritten.
  exclude.ExcludeBothSideFiles = true;
  EXPECT_TRUE(Merge("there2.txt", false)->IsExcluded());
  EXPECT_FALSE(Merge("missing.txt", false)->IsExcluded());
  // A local file that the size filter leaves out is not overwritten either,
  // although the server's copy passes.
  exclude.ExcludeBothSideFiles = false;
  exclude.ExcludeFileSizeGreater = true;
  exclude.FileSizeGreater = 1;
  EXPECT_TRUE(Merge("big.bin", false, 10)->IsExcluded());
  EXPECT_EQ(run_->RemoteFileNumber, 2);
}

// What a filter leaves out on one side stays out on the other, so that its
// absence never reads as a deletion and its copy never overwrites.
TEST_F(MergeTest, FilterOnOneSideKeepsTheOtherSideOut) {
  MakeFile(Local("l/big.bin"), std::string(5000, 'b'));
  profile_.Exclude->ExcludeFileSizeGreater = true;
  profile_.Exclude->FileSizeGreater = 1;
  profile_.Exclude->ExcludeHiddenFiles = true;
  SetUpRoot(smvUpdateRemoteDelete);
  TFileQueue& queue = run_->FileQueue();
  EXPECT_EQ(queue.CountOf(queue.ExcludedSubItems, root_), 1);  // the local big.bin
  // The server's small copy of the local file left out by size.
  EXPECT_EQ(Merge("big.bin", false, 10), nullptr);
  // Dot names are hidden on the server as well.
  EXPECT_EQ(Merge(".env", false), nullptr);
  EXPECT_EQ(Merge(".git", true), nullptr);
  EXPECT_EQ(queue.CountOf(queue.ExcludedSubItems, root_), 4);
  // A server copy too large for the filter keeps the local file out.
  TProfileNotify* both = Merge("both.txt", false, 5000);
  ASSERT_NE(both, nullptr);
  EXPECT_TRUE(both->IsExcluded());
  EXPECT_FALSE(Merge("dir", true)->IsExcluded());
  EXPECT_EQ(run_->RemoteFileNumber, 1);
}

TFtpDirItem Entry(const std::string& name, const std::string& raw = std::string()) {
  TFtpDirItem e;
  e.Name = name;
  e.RawName = raw;
  e.Size = 3;
  e.Modified = 45000;
  return e;
}

// Two server names that one local name would receive: neither is written,
// the local file of that name stays, and the log names both as sent.
TEST_F(MergeTest, NameCollisionsTransferAndDeleteNothing) {
  profile_.PostRenameLocal->Enabled = true;
  profile_.PostRenameLocal->ConversionType = ncLowercase;
  MakeFile(Local("l/a.txt"), "mine");
  SetUpRoot(smvUpdateLocalDelete);
  const size_t log_errors = profile_.LogFile->AdditionalErrors.size();

  Access::ReadListing(*run_, root_,
                      {Entry("A.txt"), Entry("a.txt"), Entry("caf\xC3\xA9.txt", "caf\xE9.txt"),
                       Entry("caf\xC3\xA9.txt", "caf\xC3\xA9.txt"), Entry("B\x01.txt"),
                       Entry("b\x01.txt"), Entry("ok.txt")});
  Access::ExcludeCollidedItems(*run_);

  EXPECT_EQ(ItemPaths(Local("l/")), (std::set<std::string>{"a.txt", "both.txt", "dir", "ok.txt"}));
  EXPECT_TRUE(FindByLocal(Local("l/a.txt"))->IsExcluded());
  EXPECT_FALSE(FindByLocal(Local("l/ok.txt"))->IsExcluded());
  TFileQueue& queue = run_->FileQueue();
  EXPECT_EQ(queue.CountOf(queue.ExcludedSubItems, root_), 6);
  const TStringList& errors = profile_.LogFile->AdditionalErrors;
  const auto tail = [](const std::string& names, const std::string& local) {
    return "Name collision: " + names + " in /r map to one local name, " + local +
           "; none of them is synchronised";
  };
  EXPECT_EQ(TStringList(errors.begin() + log_errors, errors.end()),
            (TStringList{tail("\"A.txt\", \"a.txt\"", "a.txt"),
                         tail("\"B\\x01.txt\", \"b\\x01.txt\"", "b\\x01.txt"),
                         tail("\"caf\\xE9.txt\", \"caf\xC3\xA9.txt\"", "caf\xC3\xA9.txt")}));
}

// A listing with a line that cannot be read gives the same answer every
// time: the folder is left out at once, with the line in the log.
TEST_F(MergeTest, UnreadableListingLineExcludesTheFolderWithoutRetries) {
  SetUpRoot(smvBiSync);
  TProfileNotify* dir = Merge("dir", true);
  const std::string text = "Listing line not understood: \"drwx?? garbage\"";
  struct {
    int code;
    int32_t retries;
    bool excluded;
  } cases[] = {{ftpeListingIncomplete, 0, true}, {ftpeTimeout, 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    profile_.Exclude->RuntimeExclusion.clear();
    run_->ScanRetryTimes = 0;
    Access::FolderBuffer(*run_).assign({dir});
    Access::ListingDone(*run_, c.code, text);
    EXPECT_EQ(run_->ScanRetryTimes, c.retries);
    EXPECT_EQ(profile_.Exclude->RuntimeExclusion,
              c.excluded ? TStringList{"/r/dir"} : TStringList{});
    if (c.excluded) {
      EXPECT_EQ(profile_.LogFile->AdditionalErrors.back(),
                "Runtime exclusion. Reason=" + text + ". Path=/r/dir");
    }
  }
}

// --- Fast list ---

std::string Compress(const std::string& bytes) {
  uLongf len = compressBound(bytes.size());
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len,
            reinterpret_cast<const Bytef*>(bytes.data()), bytes.size(), Z_BEST_COMPRESSION);
  out.resize(len);
  return out;
}

TEST_F(MergeTest, FastListBuildsTheTreeByDepth) {
  MakeFile(Local("l/docs/a.txt"));
  SetUpRoot(smvBiSync);
  profile_.Exclude->Values() = {"skipme"};
  profile_.Exclude->RefreshFilters(profile_.Folders.get());
  const char* lines[] = {
      "d|0|20240101120000|docs|1",
      "f|10|20240102030405|a.txt|2",  // the local a.txt
      "f|4|20240102030405|A.txt|2",   // another file on the server only
      "d|0|20240101120000|skipme|2",  // dropped: its content is passed over
      "f|5|20240101120000|lost.txt|3",
      "d|0|20240101120000|deep|3",
      "f|5|20240101120000|lost2.txt|4",
      "f|7|20240103000000|b.txt|2",  // back in docs
      "d|0|20240101120000|locked|1|Permission denied",
      "d|0|20240101120000|quiet|1|User disabled access of sub-folders",
      "f|1|20240101120000|../evil|1",
      "f|3|20240104000000|top.txt|1",
      "",
      "f|3|20240104000000|after.txt|1",
  };
  std::string text;
  for (const char* l : lines) text += std::string(l) + "\r\n";
  const std::string file = Local("l/12345.ferrow_dirlist");
  test::WriteAll(file, Compress(EncodeUtf16LeBom(text)));
  const size_t log_errors = profile_.LogFile->AdditionalErrors.size();

  Access::ReadFastList(*run_, root_, "12345");

  EXPECT_EQ(ItemPaths(Local("l/")),
            (std::set<std::string>{"both.txt", "dir", "docs", "docs/A.txt", "docs/a.txt",
                                   "docs/b.txt", "locked", "quiet", "top.txt"}));
  TProfileNotify* a = FindByLocal(Local("l/docs/a.txt"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetRemotePath(), "/r/docs/a.txt");
  EXPECT_EQ(a->GetRemoteSize(), 10);
  TProfileNotify* upper = FindByLocal(Local("l/docs/A.txt"));
  ASSERT_NE(upper, nullptr);
  EXPECT_EQ(upper->GetRemotePath(), "/r/docs/A.txt");
  EXPECT_EQ(upper->GetRemoteSize(), 4);
  EXPECT_EQ(upper->GetLocalModified(), -1.0);
  // The list's time is UTC and stays UTC.
  EXPECT_NEAR(a->GetRemoteModified(), EncodeDateTime(2024, 1, 2, 3, 4, 5, 0), 1e-9);
  EXPECT_EQ(FindByLocal(Local("l/docs"))->GetRemoteModified(), 0.0);
  EXPECT_EQ(FindByLocal(Local("l/docs/b.txt"))->Parent, FindByLocal(Local("l/docs")));
  EXPECT_EQ(profile_.Exclude->RuntimeExclusion, (TStringList{"/r/locked", "/r/quiet"}));
  const TStringList& errors = profile_.LogFile->AdditionalErrors;
  ASSERT_EQ(errors.size(), log_errors + 1);
  EXPECT_EQ(errors.back(), "Runtime exclusion. Reason=Permission denied. Path=/r/locked");
  // Dropped entries (the filtered folder, the unsafe name) mark the folders
  // above them.
  EXPECT_EQ(run_->FileQueue().CountOf(run_->FileQueue().ExcludedSubItems, root_), 2);
  EXPECT_FALSE(FileExists(file));
  EXPECT_FALSE(FileExists(file + ".out"));
}

TEST_F(MergeTest, UnreadableFastListLeavesTheTreeOut) {
  SetUpRoot(smvBiSync);
  const std::string cases[] = {
      "not a zlib stream",
      Compress(EncodeUtf16LeBom("f|1|20240101120000|" + std::string(40000, 'n') + "|1\r\n")),
  };
  for (const std::string& content : cases) {
    profile_.Exclude->RuntimeExclusion.clear();
    test::WriteAll(Local("l/22222.ferrow_dirlist"), content);
    Access::ReadFastList(*run_, root_, "22222");
    EXPECT_EQ(profile_.Exclude->RuntimeExclusion, TStringList{"/r"});
    EXPECT_FALSE(FileExists(Local("l/22222.ferrow_dirlist")));
  }
}

// A tree's list counts against the run's limit line by line, after what the
// local walk read.
TEST_F(MergeTest, FastListPastTheRunLimitStopsTheScan) {
  profile_.MaxEntriesPerRun = 4;
  SetUpRoot(smvBiSync);  // two local entries
  test::WriteAll(Local("l/33333.ferrow_dirlist"),
                 Compress(EncodeUtf16LeBom("f|1|20240101120000|x1|1\r\n"
                                           "f|1|20240101120000|x2|1\r\n"
                                           "f|1|20240101120000|x3|1\r\n")));
  Access::ReadFastList(*run_, root_, "33333");
  EXPECT_TRUE(run_->ErrorState.ErrorIn(esRemoteListingFailed));
  EXPECT_NE(run_->LastErrorMessage.find("MaxEntriesPerRun"), std::string::npos)
      << run_->LastErrorMessage;
  EXPECT_TRUE(run_->Stopped());
  EXPECT_FALSE(FileExists(Local("l/33333.ferrow_dirlist")));
}

// --- Whole scans against a server held in memory ---

class RemoteListingTest : public ListingTest {
 protected:
  void SetUp() override {
    // Each test starts from a server tree that holds only the folder that
    // refuses listings, with the answer a server gives for it.
    remote_->AddFolder("/denied");
    remote_->AddFault(
        test::TRemoteFault::Fail(test::TRemoteOp::List, 550, kDeniedText).OnPath("/denied"));
    test::UseMemoryRemote(profile_.FTPSite);
    profile_.MaxRetryTimes = 1;
    // A run whose client is made while the memory server is installed.
    UseRun(profile_);
  }

  void TearDown() override {
    if (debug_) TDebug::GetInstance()->SetDebugMode(false);
  }

  // A file on the server, its folders made as needed.
  void MakeRemote(const std::string& rel, const std::string& content = "x", time_t mtime = 0) {
    remote_->AddFile("/" + rel, content, mtime ? UnixToDateTime(mtime) : 0);
  }

  // A snapshot file makes the next scan a later run.
  void MakeLaterRun(TProfile& profile, const std::vector<std::string>& recorded_keys_local_remote) {
    TSnapshot snap(&profile, tracking_.path());
    snap.BeginAdd(std::vector<TProfileNotify*>{});
    for (size_t i = 0; i + 1 < recorded_keys_local_remote.size(); i += 2) {
      std::unique_ptr<TProfileNotify> rec(Access::NewItem(*run_));
      rec->SetLocalPath(recorded_keys_local_remote[i]);
      rec->SetRemotePath(recorded_keys_local_remote[i + 1]);
      rec->SetLocalModified(45000);
      rec->SetRemoteModified(45000);
      rec->SetAction(AC_SKIP);
      snap.Add(*rec);
    }
    ASSERT_TRUE(snap.EndAdd());
  }

  void Preview() {
    run_->RunningType = rtPreview;
    ASSERT_TRUE(run_->Run());
    ASSERT_TRUE(loop_.RunUntil([&] { return run_->Stopped(); }, 60000))
        << ProfileStateName(run_->State());
  }

  void DebugOn() {
    debug_ = true;
    TDebug::GetInstance()->SetDebugMode(true);
    DeleteFile(TDebug::GetInstance()->DebugFile());
    TDebug::GetInstance()->SetDebugMode(true);
  }

  int DebugLines(const std::string& part) {
    const std::string text = DecodeTextFile(test::ReadAll(TDebug::GetInstance()->DebugFile()));
    int n = 0;
    for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; ++pos) ++n;
    return n;
  }

  static constexpr const char* kDeniedText = "/denied: Permission denied";
  std::shared_ptr<test::TMemoryRemote> remote_ = std::make_shared<test::TMemoryRemote>();
  test::TMemoryRemoteInstall install_{remote_};
  bool debug_ = false;
};

TEST_F(RemoteListingTest, UploadScanMergesBothSides) {
  const time_t mtime = time(nullptr) - 86400;
  MakeFile(Local("l/same.txt"), "abc");
  MakeFile(Local("l/sub/local-only.txt"), "l");
  MakeRemote("r/same.txt", "abc", mtime);
  MakeRemote("r/server-only.txt", "s");
  profile_.SyncMethod.Value = smvUpdateRemote;
  profile_.Folders->Add(Local("l"), "%FTPHOME%/r");
  int dir_listed = 0;
  run_->OnDirListed = [&](int32_t, const std::string&) { ++dir_listed; };

  Preview();

  EXPECT_TRUE(run_->ErrorState.NoError()) << run_->LastErrorMessage;
  EXPECT_TRUE(run_->States.Contains(psEndListRemote));
  EXPECT_TRUE(run_->States.Contains(psEndBuildActions));
  EXPECT_EQ(ItemPaths(Local("l/")),
            (std::set<std::string>{"same.txt", "sub", "sub/local-only.txt"}));
  TProfileNotify* same = FindByLocal(Local("l/same.txt"));
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->GetRemotePath(), "/r/same.txt");
  EXPECT_NEAR(same->GetRemoteModified(), UnixToDateTime(mtime), 1.0 / 86400);
  EXPECT_EQ(same->GetRemoteSize(), 3);
  EXPECT_EQ(same->GetAction(), AC_SKIP);  // first run, equal sizes
  EXPECT_EQ(FindByLocal(Local("l/sub/local-only.txt"))->GetAction(), AC_ADD_REMOTE);
  EXPECT_EQ(run_->RemoteFileNumber, 1);  // the server-only file is no item
  EXPECT_EQ(dir_listed, 1);              // "/r"; "/r/sub" does not exist there
}

// The scan's phases come in one order, and Run hands back only once the
// scan is over; a method that does not walk the local side skips its
// states.
TEST_F(RemoteListingTest, PreviewEntersTheScanStatesInOrderBeforeRunReturns) {
  struct TCase {
    TSyncMethodValue method;
    std::vector<TProfileState> states;
  };
  const std::vector<TProfileState> remote = {psBeginConnect,    psConnected,    psBeginListRemote,
                                             psEndListRemote,   psDisConnected, psBeginBuildActions,
                                             psEndBuildActions, psEndPreview,   psStopped};
  std::vector<TProfileState> both = {psStarted, psBeginPreview, psBeginListLocal, psEndListLocal};
  both.insert(both.end(), remote.begin(), remote.end());
  std::vector<TProfileState> server_only = {psStarted, psBeginPreview};
  server_only.insert(server_only.end(), remote.begin(), remote.end());
  const TCase kCases[] = {{smvUpdateRemote, both}, {smvUpdateLocal, server_only}};
  MakeFile(Local("o/a.txt"), "a");
  MakeRemote("o/b.txt", "b");
  for (const TCase& c : kCases) {
    SCOPED_TRACE(c.method);
    TProfile& profile = Fresh();
    profile.SyncMethod.Value = c.method;
    profile.Folders->Add(Local("o"), "/o");
    UseRun(profile);
    std::vector<TProfileState> seen;
    run_->OnProfileStateChanged = [&](TProfileState state, const std::string&) {
      seen.push_back(state);
    };
    run_->RunningType = rtPreview;

    ASSERT_TRUE(run_->Run());

    EXPECT_TRUE(run_->Stopped());
    EXPECT_TRUE(run_->ErrorState.NoError()) << run_->LastErrorMessage;
    EXPECT_EQ(seen, c.states);
  }
}

TEST_F(RemoteListingTest, RemoteMasksAddServerFoldersOnce) {
  ForceDirectories(Local("l/a.d"));
  MakeRemote("rm/a.d/one.txt");
  MakeRemote("rm/b.d/two.txt");
  MakeRemote("rm/c.x/three.txt");
  MakeRemote("rm/e.d");  // a file, not a folder
  profile_.SyncMethod.Value = smvUpdateLocal;
  profile_.Folders->Add(Local("l"), "/rm/*.d");

  Preview();

  EXPECT_TRUE(run_->ErrorState.NoError()) << run_->LastErrorMessage;
  std::vector<std::pair<std::string, std::string>> roots;
  for (const auto& item : run_->FileQueue().Items)
    if (item->IsRootDirectory()) roots.emplace_back(item->GetLocalPath(), item->GetRemotePath());
  using P = std::pair<std::string, std::string>;
  // a.d is found locally and again on the server, b.d on the server only.
  EXPECT_EQ(roots, (std::vector<P>{{Local("l/a.d"), "/rm/a.d"}, {Local("l/b.d"), "/rm/b.d"}}));
  EXPECT_EQ(ItemPaths(Local("l/")), (std::set<std::string>{"a.d/one.txt", "b.d/two.txt"}));
  EXPECT_EQ(FindByLocal(Local("l/b.d/two.txt"))->GetAction(), AC_ADD_LOCAL);
}

// A folder that cannot be listed must not read as empty: for every method
// that deletes, neither its local copy nor anything on the server is
// touched, and the run goes on with the rest. The folder either vanishes
// between its parent's listing and its own, or the server refuses to list
// it.
TEST_F(RemoteListingTest, UnlistableSubFolderIsLeftAlone) {
  remote_->Remove("/denied");  // only the folder under test fails here
  for (bool vanishes : {true, false}) {
    for (TSyncMethodValue method : {smvUpdateRemoteDelete, smvUpdateLocalDelete, smvBiSync}) {
      SCOPED_TRACE(std::to_string(method) + (vanishes ? " vanishes" : " refused"));
      TProfile& profile = Fresh();
      profile.SyncMethod.Value = method;
      profile.Folders->Add(Local("m/"), "/");
      MakeFile(Local("m/gone/local.txt"));
      MakeFile(Local("m/top.txt"));
      MakeRemote("gone/remote.txt");
      MakeRemote("top.txt");
      UseRun(profile);
      remote_->ClearFaults();
      if (vanishes) {
        run_->OnDirListed = [&](int32_t, const std::string& path) {
          if (path == "/") remote_->Remove("/gone");
        };
      } else {
        remote_->AddFault(
            test::TRemoteFault::Fail(test::TRemoteOp::List, 550, "/gone: Permission denied")
                .OnPath("/gone"));
      }
      MakeLaterRun(profile,
                   {Local("m/gone/local.txt"), "/gone/local.txt", Local("m/top.txt"), "/top.txt"});
      Preview();

      EXPECT_TRUE(run_->ErrorState.NoError()) << run_->LastErrorMessage;
      EXPECT_EQ(profile.Exclude->RuntimeExclusion, TStringList{"/gone"});
      TProfileNotify* gone = FindByLocal(Local("m/gone"));
      TProfileNotify* inside = FindByLocal(Local("m/gone/local.txt"));
      ASSERT_NE(gone, nullptr);
      ASSERT_NE(inside, nullptr);
      EXPECT_TRUE(gone->IsExcluded());
      EXPECT_TRUE(inside->IsExcluded()) << inside->ActionDesc();
      EXPECT_FALSE(FindByLocal(Local("m/top.txt"))->IsExcluded());
      EXPECT_EQ(run_->ScanedDeleted, 0);
      const TStringList& errors = profile.LogFile->AdditionalErrors;
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back().rfind("Runtime exclusion. Reason=", 0), 0u) << errors.back();
      EXPECT_NE(errors.back().find(". Path=/gone"), std::string::npos) << errors.back();
      fs::remove_all(Local("m"));
      remote_->Remove("/gone");
      remote_->Remove("/top.txt");
    }
  }
}

TEST_F(RemoteListingTest, RetriesAFailingSubFolderOnceMoreThanARoot) {
  DebugOn();
  profile_.MaxRetryTimes = 2;
  profile_.SyncMethod.Value = smvUpdateRemote;
  MakeFile(Local("m/gone/local.txt"));
  MakeRemote("gone/remote.txt");
  profile_.Folders->Add(Local("m"), "/");
  run_->OnDirListed = [&](int32_t, const std::string& path) {
    if (path == "/") remote_->Remove("/gone");
  };
  Preview();
  EXPECT_EQ(DebugLines("Retry list remote folder"), 3);
  EXPECT_TRUE(run_->ErrorState.NoError());

  // A root is listed MaxRetryTimes times in all, 1.5 s apart.
  DeleteFile(TDebug::GetInstance()->DebugFile());
  TDebug::GetInstance()->SetDebugMode(true);
  TProfile& profile = Fresh();
  profile.Folders->Add(Local("n"), "/denied");
  MakeFile(Local("n/a.txt"));
  UseRun(profile);
  Preview();
  EXPECT_EQ(DebugLines("Retry list remote folder"), 2);
}

TEST_F(RemoteListingTest, StopCodesEndTheScan) {
  // What the server answers for the folder it refuses to list.
  TFTPClient probe(&profile_.FTPSite);
  probe.DLX()->Hostname = profile_.FTPSite.Address;
  probe.DLX()->Port = profile_.FTPSite.Port;
  probe.DLX()->Login = profile_.FTPSite.UserName;
  probe.DLX()->Password = profile_.FTPSite.Password;
  probe.SetBlocking(true);
  ASSERT_TRUE(probe.Connect()) << probe.LastErrorMsg();
  ASSERT_FALSE(probe.ListDir("/denied"));
  const int code = probe.LastErrorCode();
  const std::string text = probe.LastErrorMsg();
  probe.Disconnect();

  struct {
    std::string codes;
    bool stops;
  } cases[] = {
      {std::to_string(code), true},
      {"12345;" + UpperCase(text) + ";", true},
      {"12345;", false},
      {";", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codes);
    TProfile& profile = Fresh();
    profile.SyncMethod.Value = smvUpdateRemote;
    profile.StopSyncCodes = c.codes;
    profile.Folders->Add(Local("m"), "/denied");
    MakeFile(Local("m/a.txt"));
    UseRun(profile);
    Preview();
    EXPECT_EQ(run_->ErrorState.ErrorIn(esRemoteListingFailed), c.stops);
    EXPECT_EQ(run_->States.Contains(psEndBuildActions), !c.stops);
    if (c.stops) {
      EXPECT_EQ(run_->LastErrorMessage,
                "Stop code matched: unable to list remote folder: /denied, " + text);
    }
  }
}

// A remote root that cannot be listed is made by the methods that upload
// into it; every other method stops before any transfer.
TEST_F(RemoteListingTest, MissingRemoteRootStopsUnlessTheRunMakesIt) {
  struct {
    TSyncMethodValue method;
    bool later_run;
    bool stops;
  } cases[] = {
      {smvUpdateRemote, false, false},
      {smvUpdateRemote, true, false},
      {smvUpdateRemoteDelete, true, false},
      {smvBiSync, false, false},
      {smvBiSync, true, true},
      {smvUpdateLocalDelete, true, true},
      // Treating the root as empty would delete every local file here.
      {smvUpdateLocalDelete, false, true},
      // Or report a download that fetched nothing as a success.
      {smvUpdateLocal, false, true},
      {smvUpdateLocal, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + (c.later_run ? " later run" : " first run"));
    TProfile& profile = Fresh();
    profile.SyncMethod.Value = c.method;
    profile.Folders->Add(Local("m"), "/nothere");
    // Room for retries where they would only delay the run (the stopping
    // cases keep one try, or each would wait out the retry pauses).
    if (!c.stops) profile.MaxRetryTimes = 3;
    MakeFile(Local("m/a.txt"));
    UseRun(profile);
    if (c.later_run) MakeLaterRun(profile, {Local("m/a.txt"), "/nothere/a.txt"});
    const int listed_before = remote_->Calls(test::TRemoteOp::List, "/nothere");
    Preview();
    EXPECT_EQ(run_->ErrorState.ErrorIn(esRemoteRootNotExists), c.stops);
    // A missing root that the run makes is asked for once: waiting for it
    // changes nothing.
    if (!c.stops) {
      EXPECT_EQ(remote_->Calls(test::TRemoteOp::List, "/nothere") - listed_before, 1);
    }
    if (c.stops) {
      EXPECT_FALSE(run_->States.Contains(psBeginBuildActions));
      EXPECT_EQ(run_->ScanedAdded + run_->ScanedUpdated + run_->ScanedDeleted, 0);
      continue;
    }
    EXPECT_TRUE(run_->States.Contains(psEndBuildActions));
    TProfileNotify* a = FindByLocal(Local("m/a.txt"));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetAction() & (AC_DELETE_LOCAL | AC_DELETE_REMOTE), 0u) << a->ActionDesc();
    // The root itself is made on the server.
    TProfileNotify* root = FindByLocal(Local("m"));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetRemoteModified(), -1.0);
    EXPECT_NE(root->GetAction() & AC_ADD_REMOTE, 0u) << root->ActionDesc();
  }
}

// A missing local root would read as a folder whose files were all deleted:
// it is made only where that cannot delete anything on the server.
TEST_F(RemoteListingTest, MissingLocalRootIsMadeOnlyWhereItsAbsenceDeletesNothing) {
  struct {
    TSyncMethodValue method;
    bool later_run;
    bool made;
  } cases[] = {
      {smvUpdateRemote, true, true},
      {smvUpdateRemoteDelete, false, false},
      {smvUpdateRemoteDelete, true, false},
      {smvUpdateLocalDelete, true, true},
      {smvBiSync, false, true},
      {smvBiSync, true, false},
  };
  MakeRemote("r/a.txt");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + (c.later_run ? " later run" : " first run"));
    TProfile& profile = Fresh();
    profile.SyncMethod.Value = c.method;
    const std::string local = Local("gone" + std::to_string(++n));
    profile.Folders->Add(local, "/r");
    UseRun(profile);
    if (c.later_run) MakeLaterRun(profile, {local + "/a.txt", "/r/a.txt"});
    Preview();
    EXPECT_EQ(DirectoryExists(local), c.made);
    EXPECT_EQ(run_->ErrorState.ErrorIn(esLocalRootNotExists), !c.made);
    if (!c.made) {
      EXPECT_FALSE(run_->States.Contains(psBeginConnect));
      ASSERT_FALSE(profile.LogFile->AdditionalErrors.empty());
      EXPECT_NE(profile.LogFile->AdditionalErrors.back().find(local), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tw
