#include "services/BetaAccountProfileStore.h"

namespace rz {

BetaAccountProfileStore::ProfileCache& BetaAccountProfileStore::cache() {
  static ProfileCache* cache = new ProfileCache();
  return *cache;
}

}  // namespace rz
