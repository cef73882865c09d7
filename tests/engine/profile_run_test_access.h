#pragma once
// Reaches the private steps of a run that the listing and comparison tests
// drive one at a time.
#include <deque>
#include <memory>

#include "engine/profile_run.h"
#include "net/ftp_client.h"

namespace tw {

class TProfileRunTestAccess {
 public:
  // The rule set of the profile's method, as action building applies it.
  static uint32_t Decide(TProfileRun& r, TProfileNotify& item, bool* excluded_early = nullptr) {
    bool early = false;
    uint32_t action;
    switch (r.Profile().SyncMethod.Value) {
      case smvUpdateRemoteDelete:
        action = r.DecideU3(item);
        break;
      case smvUpdateLocal:
        action = r.DecideD1(item, early);
        break;
      case smvUpdateLocalDelete:
        action = r.DecideD2(item);
        break;
      case smvBiSync:
        action = r.DecideB(item);
        break;
      default:
        action = r.Profile().SyncMethod.FastSync ? r.DecideU2(item) : r.DecideU1(item);
    }
    if (excluded_early) *excluded_early = early;
    return action;
  }
  static TProfileNotify* NewItem(TProfileRun& r) { return r.NewItem(); }
  static TStringList& LocalGroup(TProfileRun& r) { return r.LocalGroup; }
  static TStringList& RemoteGroup(TProfileRun& r) { return r.RemoteGroup; }
  static std::deque<TProfileNotify*>& LocalRoots(TProfileRun& r) { return r.LocalRootQueue; }
  static std::deque<TProfileNotify*>& RemoteRoots(TProfileRun& r) { return r.RemoteRootQueue; }
  static std::deque<TProfileNotify*>& FolderBuffer(TProfileRun& r) { return r.FolderBuffer; }
  static TProfileNotify* Merge(TProfileRun& r, TProfileNotify* folder,
                               std::unique_ptr<TProfileNotify> entry, bool fast_list) {
    return r.MergeRemoteEntry(folder, std::move(entry), fast_list);
  }
  // Reads "<folder local path>/<id>.ferrow_dirlist" as a fetched fast list.
  static void ReadFastList(TProfileRun& r, TProfileNotify* folder, const std::string& id) {
    if (!r.FTPClient) r.FTPClient = std::make_unique<TFTPClient>(&r.Profile().FTPSite);
    r.FastListID = id;
    r.ReadFastList(folder);
  }
  static TFTPClient* Client(TProfileRun& r) { return r.FTPClient.get(); }
  static bool StopForMassDeletion(TProfileRun& r) { return r.StopForMassDeletion(); }
};

}  // namespace tw
