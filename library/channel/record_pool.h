// RecordAllocator: where the channel table's nodes lie.
//
// Each node of the table (a Conduit followed by its index hooks) is taken from slabs of
// kSlabNodes nodes each, in slots of whole 64-byte lines that each start a line, instead of an
// allocation of its own: that would cost every node the allocator's bookkeeping, and an aligned
// one the rounding that comes with it. The record is laid out by lines from its node's start
// (conduit.h), so the slot's alignment is what keeps its request and reply lines apart. A node
// given back is kept on a free list for the next insert; slabs are kept for the life of the
// process (a process that closes its channels keeps their room for the next ones). Everything
// else the table allocates (the hashed index's buckets, the header node) goes to operator new.
//
// Threads: the table allocates and frees only under zirvMutex (every insert and erase), so the
// pool takes no lock of its own; a table of this type used elsewhere keeps to one thread.
#pragma once

#include <cstddef>
#include <new>

namespace channel {

template <size_t Size, size_t Align>
class SlabPool {
public:
    static constexpr size_t kSlabNodes = 64;

    static SlabPool& instance()
    {
        // Never destroyed: the table is destroyed at exit and gives its nodes back to it.
        static SlabPool* p = new SlabPool;
        return *p;
    }
    void* take()
    {
        if (free_) {
            Free* f = free_;
            free_ = f->next;
            return f;
        }
        if (next_ == end_) {
            // Pages of a slab are touched only as its nodes are first taken.
            next_ = static_cast<char*>(::operator new(kSlabNodes * Size, std::align_val_t(Align)));
            end_ = next_ + kSlabNodes * Size;
        }
        void* p = next_;
        next_ += Size;
        return p;
    }
    void give(void* p)
    {
        Free* f = static_cast<Free*>(p);
        f->next = free_;
        free_ = f;
    }

private:
    struct Free {
        Free* next;
    };
    Free* free_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
};

template <class T>
class RecordAllocator {
public:
    using value_type = T;
    template <class U>
    struct rebind {
        using other = RecordAllocator<U>;
    };

    RecordAllocator() noexcept = default;
    template <class U>
    RecordAllocator(const RecordAllocator<U>&) noexcept {}  // NOLINT: rebinding converts

    T* allocate(size_t n)
    {
        if constexpr (pooled())
            if (n == 1) return static_cast<T*>(pool().take());
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    }
    void deallocate(T* p, size_t n) noexcept
    {
        if constexpr (pooled())
            if (n == 1) return pool().give(p);
        ::operator delete(p, std::align_val_t(alignof(T)));
    }
    template <class U>
    bool operator==(const RecordAllocator<U>&) const noexcept { return true; }
    template <class U>
    bool operator!=(const RecordAllocator<U>&) const noexcept { return false; }

private:
    // Only single nodes as large as a record come from the slabs (the buckets are arrays). Asked
    // only where T is complete: the table rebinds its allocator to types that are not yet.
    static constexpr bool pooled() { return sizeof(T) >= 256; }
    // Slots of whole lines, each starting a line: the record's lines are the node's (conduit.h).
    static constexpr size_t kLine = 64;
    static auto& pool() { return SlabPool<(sizeof(T) + kLine - 1) / kLine * kLine, kLine>::instance(); }
};

}  // namespace channel
