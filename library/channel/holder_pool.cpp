// The pool of holder arrays (holder_pool.h).
#include "channel/holder_pool.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace holderpool {
namespace {

struct Pooled {
    std::unique_ptr<PVDataHolder[]> holders;
    unsigned int n;
};
constexpr size_t kArrays = 4;      // arrays kept at most
constexpr size_t kHolders = 8192;  // holders kept at most, all arrays together (about 10 MB)
std::mutex poolMutex;              // guards the two below
std::vector<Pooled> pool;
size_t pooledHolders = 0;

std::unique_ptr<PVDataHolder[]> takePooled(unsigned int n)
{
    std::lock_guard<std::mutex> g(poolMutex);
    for (auto it = pool.begin(); it != pool.end(); ++it) {
        if (it->n != n) continue;
        std::unique_ptr<PVDataHolder[]> out = std::move(it->holders);
        pool.erase(it);
        pooledHolders -= n;
        return out;
    }
    return nullptr;
}

// Makes a holder of an earlier taker what a fresh one given setNelem(count) is. Its cells stay
// (zeroed) when they are as many and nobody else shares them; else it gets new ones.
void freshen(PVDataHolder& h, unsigned int count)
{
    static const PVDataHolder blank = [] {
        PVDataHolder b;
        b.val.reset();
        b.size = 0;
        return b;
    }();
    std::shared_ptr<ZIRV_DATATYPE_UNION[]> cells;
    if (h.size == count && h.val.use_count() == 1) cells = std::move(h.val);
    h = blank;
    if (!cells) {
        h.setNelem(count);
        return;
    }
    std::memset(static_cast<void*>(cells.get()), 0, count * sizeof(ZIRV_DATATYPE_UNION));
    h.val = std::move(cells);
    h.size = h.nelem = count;
}

}  // namespace

PVDataHolder* take(const std::vector<unsigned int>& counts)
{
    const unsigned int n = static_cast<unsigned int>(counts.size());
    if (!n) return new PVDataHolder[1];
    std::unique_ptr<PVDataHolder[]> holders = takePooled(n);
    if (holders) {
        for (unsigned int i = 0; i < n; ++i) freshen(holders[i], counts[i] ? counts[i] : 1);
    } else {
        holders.reset(new PVDataHolder[n]);
        for (unsigned int i = 0; i < n; ++i) holders[i].setNelem(counts[i]);
    }
    return holders.release();
}

void give(PVDataHolder* holders, unsigned int n)
{
    std::unique_ptr<PVDataHolder[]> owned(holders);
    if (!owned || !n) return;
    std::lock_guard<std::mutex> g(poolMutex);
    if (pool.size() >= kArrays || pooledHolders + n > kHolders) return;  // freed once g lets go (owned outlives it)
    pool.push_back({std::move(owned), n});
    pooledHolders += n;
}

}  // namespace holderpool
