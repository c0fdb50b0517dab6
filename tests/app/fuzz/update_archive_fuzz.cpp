// libFuzzer target: any bytes as a downloaded update archive, walked as the start-up check walks
// one whose signature verified (its config.xml applied to the configuration, its update.xml and
// change log read), and checked against the release key with the input's tail as the signature.
// The configuration is made anew for each input, as a new run of the program would have it.
#include <cstdint>
#include <new>
#include <string>

#include "app/global_config.h"
#include "app/self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.~GlobalConfig();
  new (&config) GlobalConfig();
  GlobalConfigUpdate update(nullptr);
  update.ApplyArchive(data, size);
  config.GetResource(1);
  config.ForEachPureEdition([](EditionItem*, void*) {}, nullptr);
  const size_t tail = size < 72 ? size : 72;
  VerifyUpdateSignature(UpdatePublicKey(), data, size - tail,
                        std::string(reinterpret_cast<const char*>(data) + size - tail, tail));
  return 0;
}

// The AppData choice is not reached from here; the disk list it would walk stays out of the target.
bool DiskListDataFolderCandidates(std::vector<DataFolderCandidate>*) { return false; }
