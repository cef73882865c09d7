// tidewell-profile: lists the profiles of the configuration folder and checks
// that a profile survives a save and a load unchanged.
#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/profile.h"
#include "core/profile_folders.h"
#include "platform/locale_text.h"

using namespace tw;

namespace {

int List() {
  TConfig* config = TConfig::GetInstance();
  config->Load();
  TProfiles* profiles = config->Profiles();
  std::printf("%zu profile(s) in %s\n", profiles->Count(), config->ProfilesFolder().c_str());
  for (size_t i = 0; i < profiles->Count(); ++i) {
    const TProfile* p = (*profiles)[i];
    std::printf("%s  %-24s %-28s %s@%s:%d  last sync %s\n", p->ID.c_str(), p->Name.c_str(),
                p->SyncMethod.Description().c_str(), p->FTPSite.UserName.c_str(),
                p->FTPSite.Address.c_str(), p->FTPSite.Port,
                DateTimeToStr(UTCToLocal(p->LastSyncTime)).c_str());
    for (const auto& f : p->Folders->Items)
      std::printf("      %s <> %s\n", f->LocalPath.c_str(), f->RemotePath.c_str());
  }
  return 0;
}

int SelfCheck() {
  TConfig* config = TConfig::GetInstance();
  config->Load();
  TProfile* p = config->Profiles()->Add("Selfcheck");
  p->FTPSite.Address = "127.0.0.1";
  p->FTPSite.Anonymous = false;
  p->FTPSite.UserName = "tidewell";
  p->FTPSite.ProxyPassword = "proxy secret";
  p->Folders->Add(config->ConfigFolder() + "selfcheck-local", "/selfcheck");
  p->ThreadNumber = 4;
  if (!p->Save()) {
    std::fprintf(stderr, "selfcheck: cannot save profile %s\n", p->ID.c_str());
    return 1;
  }
  TProfile copy(config->Profiles());
  copy.ID = p->ID;
  if (!copy.Load()) {
    std::fprintf(stderr, "selfcheck: cannot load profile %s\n", p->ID.c_str());
    return 1;
  }
  bool same = copy.Name == p->Name && copy.ThreadNumber == 4 &&
              copy.FTPSite.Address == "127.0.0.1" && copy.FTPSite.UserName == "tidewell" &&
              copy.FTPSite.ProxyPassword == "proxy secret" && copy.Folders->Items.size() == 1;
  std::printf("selfcheck: profile %s \"%s\" %s\n", p->ID.c_str(), p->Name.c_str(),
              same ? "saved and loaded back unchanged" : "CHANGED on the way");
  return same ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  InitProcessLocale();
  int rc = 2;
  if (argc == 2 && std::strcmp(argv[1], "--list") == 0)
    rc = List();
  else if (argc == 2 && std::strcmp(argv[1], "--selfcheck") == 0)
    rc = SelfCheck();
  else
    std::fprintf(stderr, "usage: tidewell-profile --list | --selfcheck\n");
  TConfig::DeleteInstance();
  return rc;
}
