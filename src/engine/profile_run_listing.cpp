// Listing of both sides of a run: root pairs, the local walk and the chain
// of remote listing events.
#include "core/profile.h"
#include "engine/file_queue.h"
#include "engine/profile_run.h"

namespace tw {

TProfileNotify* TProfileRun::NewItem() {
  if (Profile().SavingMemory) return new TProfileNotifyNormal(m_fileQueue.get());
  return new TProfileNotifyRealtime(m_fileQueue.get());
}

void TProfileRun::BuildRootFolders() {}
void TProfileRun::AddRootPair(const std::string&, const std::string&) {}
void TProfileRun::SplitRootMasks(const std::string&, const std::string&) {}
void TProfileRun::FillGroups() {}
void TProfileRun::ListLocal() {}
void TProfileRun::ListLocalFolder(TProfileNotify*) {}
void TProfileRun::ConvertName(TProfileNotify*) {}
std::string TProfileRun::ConvertUploadName(const std::string& name) const {
  return name;
}
std::string TProfileRun::ConvertDownloadName(const std::string& name) const {
  return name;
}
void TProfileRun::StartRemoteListing() {}
void TProfileRun::ExpandRemoteMasks() {}
void TProfileRun::ListHeadFolder() {}
void TProfileRun::SetListParams() {}
void TProfileRun::OnListingDone(int, const std::string&) {}
bool TProfileRun::MatchStopCode(int, const std::string&) const {
  return false;
}
void TProfileRun::ReadComponentListing(TProfileNotify*) {}
void TProfileRun::ReadFastList(TProfileNotify*) {}
TProfileNotify* TProfileRun::MergeRemoteEntry(TProfileNotify*, std::unique_ptr<TProfileNotify>,
                                              bool) {
  return nullptr;
}
void TProfileRun::CountExcludedSubItem(TProfileNotify*) {}
void TProfileRun::AdvanceFolderBuffer() {}

}  // namespace tw
