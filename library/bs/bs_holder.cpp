// BSChannel and BSDataHolder: construction, init and channel-record access. No locks, no
// network (reconnect lives with the reception in bs_reception.cpp).
#include "bs/bs_holder.h"

#include <algorithm>
#include "model/text_constants.h"

namespace ZIRVBS {

namespace {
// Room for a trimmed channel name: 59 characters and the terminating zero.
constexpr size_t kNameRoom = 60;

std::string trimmedName(const std::string& pv) {
    // Only the space character is stripped, so tabs stay, and a name of blanks alone becomes
    // empty.
    size_t b = pv.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    size_t e = pv.find_last_not_of(' ');
    // For "  AB " b is 2 and e is 3, so 2 characters are kept.
    return pv.substr(b, std::min(e - b + 1, kNameRoom - 1));
}
}  // namespace

BSChannel::BSChannel(std::string pv) : name(trimmedName(pv)) {}

BSDataHolder::BSDataHolder() : grpBS2CA(SYNCHRONOUS_GROUP_NAME_IN_BSDATAHOLDER) {}

void BSDataHolder::init(std::vector<std::string> names) {
    // Copies of the holder share pvd, so a second run must not put a new array in its place.
    if (initCalled) return;
    pv = std::move(names);
    handle.clear();
    handle.reserve(pv.size());
    bsChannel.clear();
    bsChannel.reserve(pv.size());
    for (const std::string& n : pv) {
        bsChannel.emplace_back(n);
        handle.push_back(0);
    }
    values->clear();
    values->resize(pv.size());
    pvd = new PVDataHolder[pv.size()];
    initCalled = true;
    nBSEnabled = 0;
    BSInitialized = false;
    // Until startStream succeeds, getBS reads every channel over Channel Access.
    isBS = false;
    nPV = static_cast<unsigned int>(pv.size());
}

std::vector<PVDataHolder> BSDataHolder::getPVDataV() const {
    std::vector<PVDataHolder> out;
    out.reserve(nPV);
    for (unsigned int i = 0; i < nPV; ++i) {
        // Although the method is const, this fills the cells of the shared pvd[i]; it must come
        // before the copy is pushed.
        if (i < values->size()) cellsFromValues((*values)[i], pvd[i]);
        out.push_back(pvd[i]);
    }
    return out;
}

int BSDataHolder::indexOf(const std::string& trimmed) const {
    // With duplicate names the first one wins, so a setter never reaches the second.
    for (size_t i = 0; i < bsChannel.size(); ++i)
        if (bsChannel[i].name == trimmed) return static_cast<int>(i);
    return -1;
}

BSChannel BSDataHolder::getBSChannel(unsigned int i) const {
    if (i < bsChannel.size()) return bsChannel[i];
    BSChannel none;
    none.BSEnabled = false;
    return none;
}

BSChannel BSDataHolder::getBSChannel(const std::string& name) const {
    // Building a BSChannel trims and cuts the name as init did, so both sides compare alike.
    BSChannel c(name);
    int i = indexOf(c.name);
    if (i >= 0) return bsChannel[i];
    c.BSEnabled = false;
    return c;
}

void BSDataHolder::setBSChannel(BSChannel c) {
    int i = indexOf(c.name);
    if (i >= 0) bsChannel[i] = std::move(c);
}

void BSDataHolder::setBSModulo(const std::string& name, int modulo) {
    // For an unknown name this record is a stand-alone one that setBSChannel drops. A new modulo
    // reaches the dispatcher with the next startStream.
    BSChannel c = getBSChannel(name);
    c.setModulo(modulo);
    setBSChannel(std::move(c));
}

void BSDataHolder::setBSOffset(const std::string& name, int offset) {
    BSChannel c = getBSChannel(name);
    c.setOffset(offset);
    setBSChannel(std::move(c));
}

}  // namespace ZIRVBS
