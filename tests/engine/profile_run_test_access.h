#pragma once
// Reaches the private steps of a run that the listing and comparison tests
// drive one at a time.
#include <deque>
#include <memory>

#include "engine/profile_run.h"
#include "net/ftp_client.h"
#include "net/ftp_list_parser.h"

namespace tw {

class TProfileRunTestAccess {
 public:
  static TProfileNotify* NewItem(TProfileRun& r) { return r.NewItem(); }
  static TStringList& LocalGroup(TProfileRun& r) { return r.local_group_; }
  static TStringList& RemoteGroup(TProfileRun& r) { return r.remote_group_; }
  static std::deque<TProfileNotify*>& LocalRoots(TProfileRun& r) { return r.local_root_queue_; }
  static std::deque<TProfileNotify*>& RemoteRoots(TProfileRun& r) { return r.remote_root_queue_; }
  static std::deque<TProfileNotify*>& FolderBuffer(TProfileRun& r) { return r.folder_buffer_; }
  static TProfileNotify* Merge(TProfileRun& r, TProfileNotify* folder,
                               std::unique_ptr<TProfileNotify> entry, bool fast_list) {
    return r.MergeRemoteEntry(folder, std::move(entry), fast_list);
  }
  // Reads "<folder local path>/<id>.ferrow_dirlist" as a fetched fast list.
  static void ReadFastList(TProfileRun& r, TProfileNotify* folder, const std::string& id) {
    if (!r.ftp_client_) r.ftp_client_ = std::make_unique<TFTPClient>(&r.Profile().FTPSite);
    r.fast_list_id_ = id;
    r.ReadFastList(folder);
  }
  static TFTPClient* Client(TProfileRun& r) { return r.ftp_client_.get(); }
  static bool StopForMassDeletion(TProfileRun& r) { return r.StopForMassDeletion(); }
  // One folder's listing as the component would hand it over.
  static void ReadListing(TProfileRun& r, TProfileNotify* folder,
                          const std::vector<TFtpDirItem>& entries) {
    r.ReadListing(folder, entries);
  }
  static void ExcludeCollidedItems(TProfileRun& r) { r.ExcludeCollidedItems(); }
  // The done event of the head folder's listing, on a client that is not
  // connected (so nothing is listed again).
  static void ListingDone(TProfileRun& r, int code, const std::string& text) {
    if (!r.ftp_client_) r.ftp_client_ = std::make_unique<TFTPClient>(&r.Profile().FTPSite);
    if (!r.folder_buffer_.empty()) {
      r.primary_folder_ = r.folder_buffer_.front();
      r.taken_folders_[r.primary_folder_];
    }
    r.OnListingDone(code, text);
  }
};

}  // namespace tw
