#pragma once
// An owned COM interface pointer: released once when it goes.

#include <utility>

namespace od::platform {

template <class T>
struct ComPtr {
    T* p = nullptr;

    ComPtr() = default;
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    ComPtr(ComPtr&& other) noexcept : p(std::exchange(other.p, nullptr)) {}
    ComPtr& operator=(ComPtr&& other) noexcept {
        if (this != &other) {
            if (p != nullptr) p->Release();
            p = std::exchange(other.p, nullptr);
        }
        return *this;
    }
    ~ComPtr() {
        if (p != nullptr) p->Release();
    }

    T** out() { return &p; }
    T* operator->() const { return p; }
};

}  // namespace od::platform
