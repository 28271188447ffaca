// The pool of holder arrays (holder_pool.h).
#include "channel/holder_pool.h"
#include "channel/prefetch.h"
#include "channel/table_mutex.h"

#include <cstring>
#include <memory>
#include <mutex>

namespace holderpool {
namespace {

struct Pooled {
    std::unique_ptr<PVDataHolder[]> holders;
    unsigned int n;
    Wear wear;  // Read: given back through giveRead, else Any
};
constexpr size_t kArrays = 4;      // arrays kept at most
constexpr size_t kHolders = 8192;  // holders kept at most, all arrays together (about 10 MB)
TableMutex poolMutex{TableMutex::Rank::Leaf};  // guards the two below (held across a fork: table_mutex.h)
std::vector<Pooled> pool;
size_t pooledHolders = 0;

std::unique_ptr<PVDataHolder[]> takePooled(unsigned int n, Wear& wear)
{
    std::lock_guard<TableMutex> g(poolMutex);
    for (auto it = pool.begin(); it != pool.end(); ++it) {
        if (it->n != n) continue;
        std::unique_ptr<PVDataHolder[]> out = std::move(it->holders);
        wear = it->wear;
        pool.erase(it);
        pooledHolders -= n;
        return out;
    }
    return nullptr;
}

// A fresh holder without cells (size 0).
const PVDataHolder& blank()
{
    static const PVDataHolder b = [] {
        PVDataHolder h;
        h.val.reset();
        h.size = 0;
        return h;
    }();
    return b;
}

// Gives h (its other fields fresh) the cells of a fresh holder given setNelem(count): its own,
// zeroed, when they are as many and nobody else shares them; else new ones.
void freshCells(PVDataHolder& h, unsigned int count, std::shared_ptr<ZIRV_DATATYPE_UNION[]> cells)
{
    if (!cells) {
        h.val.reset();
        h.size = 0;
        h.setNelem(count);
        return;
    }
    if (count == 1)
        cells[0] = ZIRV_DATATYPE_UNION{};  // the common case: one cell, no call
    else
        std::memset(static_cast<void*>(cells.get()), 0, count * sizeof(ZIRV_DATATYPE_UNION));
    h.val = std::move(cells);
    h.size = h.nelem = count;
}

// `shared`: the cells may be shared with a copy of the holder (else they are its own).
std::shared_ptr<ZIRV_DATATYPE_UNION[]> reusableCells(PVDataHolder& h, unsigned int count, bool shared = true)
{
    if (h.size == count && h.val && (!shared || h.val.use_count() == 1)) return std::move(h.val);
    return nullptr;
}

// Makes a holder of an earlier taker what a fresh one given setNelem(count) is.
void freshenAny(PVDataHolder& h, unsigned int count)
{
    std::shared_ptr<ZIRV_DATATYPE_UNION[]> cells = reusableCells(h, count);
    h = blank();
    freshCells(h, count, std::move(cells));
}

// The same for a holder given back through giveRead: only what such a use can have changed is
// put back; the rest (the other names, most state texts, the typed caches, pulse id and user
// number) is as fresh already.
void freshenRead(PVDataHolder& h, unsigned int count)
{
    const PVDataHolder& b = blank();
    // No copy of the holder outlived that use: its cells are its own (their count, apart from
    // the holder, is not looked at).
    std::shared_ptr<ZIRV_DATATYPE_UNION[]> cells = reusableCells(h, count, false);
    std::memset(h.pv, 0, sizeof h.pv);  // as blank's, all zero
    h.dataTypeNative = b.dataTypeNative;
    h.dataType = b.dataType;
    h.dbrDataType = b.dbrDataType;
    h.alarmStatus = b.alarmStatus;
    h.alarmSeverity = b.alarmSeverity;
    h.hasAlarm = b.hasAlarm;
    h.status = b.status;
    if (h.noStr != b.noStr) {  // a fill writes states only after setting their number
        std::memcpy(h.strs, b.strs, sizeof h.strs);
        h.noStr = b.noStr;
    }
    // The converters as made (each holds only its last result, zero when new): stored, not copied.
    h.renderDouble = {};
    h.renderFloat = {};
    h.renderShort = {};
    h.renderLong = {};
    h.renderEnum = {};
    h.renderUChar = {};
    h.renderString = {};
    h.renderChar = {};
    h.renderULong = {};
    h.renderLongLong = {};
    h.renderULongLong = {};
    h.renderInt = {};
    h.renderUInt = {};
    h.ts = b.ts;
    h.hasTS = b.hasTS;
    h._etsNorm = b._etsNorm;
    h._etsDate = b._etsDate;
    freshCells(h, count, std::move(cells));
}

void giveBack(PVDataHolder* holders, unsigned int n, Wear wear)
{
    std::unique_ptr<PVDataHolder[]> owned(holders);
    if (!owned || !n) return;
    std::lock_guard<TableMutex> g(poolMutex);
    if (pool.size() >= kArrays || pooledHolders + n > kHolders) return;  // freed once g lets go (owned outlives it)
    pool.push_back({std::move(owned), n, wear});
    pooledHolders += n;
}

}  // namespace

PVDataHolder* takeWorn(unsigned int n, Wear& wear)
{
    if (!n) n = 1;
    wear = Wear::Any;
    if (std::unique_ptr<PVDataHolder[]> holders = takePooled(n, wear)) return holders.release();
    wear = Wear::None;
    return new PVDataHolder[n];
}

void freshen(PVDataHolder& h, unsigned int count, Wear wear)
{
    if (!count) count = 1;
    switch (wear) {
    case Wear::None: h.setNelem(count); break;
    case Wear::Read: freshenRead(h, count); break;
    default: freshenAny(h, count); break;
    }
}

namespace {

// Asks for the memory that freshen and a fill write in holder h; `cells`: its cells, whose place
// is read from h (so ask for h itself a few holders earlier). Hints only.
void prefetch(const PVDataHolder& h, bool cells)
{
    if (cells) {
        channel::prefetchToWrite(h.val.get());
        return;
    }
    for (const void* p : {static_cast<const void*>(h.pv), static_cast<const void*>(&h.size),
                          static_cast<const void*>(&h.noStr), static_cast<const void*>(&h.renderDouble),
                          static_cast<const void*>(&h.renderString), static_cast<const void*>(&h.val),
                          static_cast<const void*>(&h.ts), static_cast<const void*>(&h._etsDate)})
        channel::prefetchToWrite(p);
}

}  // namespace

void freshenInOrder(PVDataHolder* h, unsigned int n, unsigned int i, unsigned int count, Wear wear)
{
    if (i + 8 < n) prefetch(h[i + 8], false);
    if (i + 4 < n) prefetch(h[i + 4], true);
    freshen(h[i], count, wear);
}

PVDataHolder* take(const std::vector<unsigned int>& counts)
{
    const unsigned int n = static_cast<unsigned int>(counts.size());
    if (!n) return new PVDataHolder[1];
    Wear wear;
    PVDataHolder* holders = takeWorn(n, wear);
    for (unsigned int i = 0; i < n; ++i) freshen(holders[i], counts[i], wear);
    return holders;
}

void give(PVDataHolder* holders, unsigned int n) { giveBack(holders, n, Wear::Any); }

void giveRead(PVDataHolder* holders, unsigned int n) { giveBack(holders, n, Wear::Read); }

}  // namespace holderpool
