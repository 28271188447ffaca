// InternedText: the process's kept texts and their lock.
#include "model/interned_text.h"

#include <pthread.h>

#include <mutex>
#include <unordered_set>

namespace {

// Made once and never destroyed: a record destroyed at exit may still hold a pointer into it.
struct Texts {
    std::mutex lock;
    std::unordered_set<std::string> kept;  // node-based: an element keeps its address

    Texts()
    {
        // Registered as the library loads, before the channel layer's own fork handlers (made with
        // the first context): those take the table lock first, then this one, the order in which
        // a handler holding the table lock takes this one.
        pthread_atfork([] { texts().lock.lock(); }, [] { texts().lock.unlock(); }, [] { texts().lock.unlock(); });
    }
    static Texts& texts()
    {
        static Texts* t = new Texts;
        return *t;
    }
};

// Makes the texts (and registers the fork handlers) while the library loads.
[[maybe_unused]] const bool madeAtLoad = (Texts::texts(), true);

}  // namespace

const std::string& InternedText::emptyText()
{
    static const std::string* e = intern("", 0);
    return *e;
}

const std::string* InternedText::intern(const char* s, size_t n)
{
    Texts& t = Texts::texts();
    std::lock_guard<std::mutex> g(t.lock);
    return &*t.kept.emplace(s, n).first;
}
