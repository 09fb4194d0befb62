// The doubly linked list of the Kernel Streaming client layer: head, tail and
// a 32-bit count; items are appended at the tail and walked from the head.
#pragma once

#include <windows.h>

#include <new>

template <class T> class CKsList {
public:
    struct Node {
        T* item;
        Node* prev;
        Node* next;
    };

    CKsList() = default;
    CKsList(const CKsList&) = delete;
    CKsList& operator=(const CKsList&) = delete;
    ~CKsList() { Clear(); }

    // False when the list entry cannot be allocated (the item is not added).
    bool Append(T* item) {
        Node* node = new (std::nothrow) Node{item, tail_, nullptr};
        if (node == nullptr)
            return false;
        if (tail_ != nullptr)
            tail_->next = node;
        else
            head_ = node;
        tail_ = node;
        count_++;
        return true;
    }
    // Drops every entry; the items themselves are left alone.
    void Clear() {
        while (head_ != nullptr) {
            Node* next = head_->next;
            delete head_;
            head_ = next;
        }
        tail_ = nullptr;
        count_ = 0;
    }
    // Deletes every item through its (virtual) destructor, then clears.
    void DeleteAll() {
        for (Node* n = head_; n != nullptr; n = n->next)
            delete n->item;
        Clear();
    }
    bool Remove(T* item) {
        for (Node* n = head_; n != nullptr; n = n->next) {
            if (n->item != item)
                continue;
            (n->prev ? n->prev->next : head_) = n->next;
            (n->next ? n->next->prev : tail_) = n->prev;
            delete n;
            count_--;
            return true;
        }
        return false;
    }

    Node* Head() const { return head_; }
    ULONG Count() const { return count_; }
    bool Empty() const { return count_ == 0; }
    T* At(ULONG index) const {
        Node* n = head_;
        for (ULONG i = 0; n != nullptr && i < index; ++i)
            n = n->next;
        return n != nullptr ? n->item : nullptr;
    }

private:
    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    ULONG count_ = 0;
};
