#pragma once
// Objects shared by key among the users that name the same thing (the same
// camera, the same relayed stream): the first user makes it, later users
// share it, the last one to let go destroys it.
//
// An object is made and destroyed with the registry's lock held, so at no
// time do two objects exist for one key (a device cannot be opened twice
// because a new user came while the old object was closing). Neither a
// factory nor a destructor may use the same registry.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

template <class Key, class Value>
class SharedRegistry {
public:
    using Factory = std::function<std::unique_ptr<Value>(const Key&)>;

    // One user's share of an object; letting go of the last share destroys
    // the object.
    class Ref {
    public:
        Ref() = default;
        Ref(Ref&& other) noexcept { swap(other); }
        Ref& operator=(Ref&& other) noexcept
        {
            Ref(std::move(other)).swap(*this);
            return *this;
        }
        Ref(const Ref&) = delete;
        Ref& operator=(const Ref&) = delete;
        ~Ref() { reset(); }

        Value* get() const { return value_; }
        Value* operator->() const { return value_; }
        Value& operator*() const { return *value_; }
        explicit operator bool() const { return value_ != nullptr; }

        void reset()
        {
            if (registry_) {
                registry_->release(key_);
            }
            registry_ = nullptr;
            value_ = nullptr;
        }

    private:
        friend class SharedRegistry;
        Ref(SharedRegistry* registry, Key key, Value* value)
            : registry_(registry)
            , key_(std::move(key))
            , value_(value)
        {
        }
        void swap(Ref& other) noexcept
        {
            std::swap(registry_, other.registry_);
            std::swap(key_, other.key_);
            std::swap(value_, other.value_);
        }

        SharedRegistry* registry_ = nullptr;
        Key key_ {};
        Value* value_ = nullptr;
    };

    SharedRegistry() = default;
    SharedRegistry(const SharedRegistry&) = delete;
    SharedRegistry& operator=(const SharedRegistry&) = delete;

    // The object for `key`, made with `make` when nobody holds one; an empty
    // Ref when `make` returns null (nothing is kept then).
    Ref acquire(const Key& key, const Factory& make)
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = entries_.find(key);
        if (it == entries_.end()) {
            std::unique_ptr<Value> value = make(key);
            if (!value) {
                return Ref();
            }
            it = entries_.emplace(key, Entry { std::move(value), 0 }).first;
        }
        ++it->second.users;
        return Ref(this, key, it->second.value.get());
    }

    // How many objects exist now.
    size_t size() const
    {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_.size();
    }

    // How many users share the object of `key` (0 when there is none).
    int users(const Key& key) const
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = entries_.find(key);
        return it == entries_.end() ? 0 : it->second.users;
    }

private:
    struct Entry {
        std::unique_ptr<Value> value;
        int users;
    };

    void release(const Key& key)
    {
        std::lock_guard<std::mutex> guard(lock_);
        const auto it = entries_.find(key);
        if (it != entries_.end() && --it->second.users == 0) {
            entries_.erase(it);
        }
    }

    mutable std::mutex lock_;
    std::map<Key, Entry> entries_;
};
