#pragma once
// Hand-written COM pieces of the WebView2 desktop: a reference holder and the completion and event
// handlers (IUnknown plus Invoke) that the browser view calls back through. The SDK's own helpers
// need WRL, which MinGW-w64 lacks.

#include "shell/callback_guard.h"

#include <windows.h>

#include <unknwn.h>

#include <atomic>
#include <functional>
#include <utility>

namespace od::shell::win {

// One counted reference to a COM object.
template <class T>
class Com {
public:
    Com() = default;
    Com(const Com& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Com& operator=(Com other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Com() { reset(); }

    // Takes over a reference the caller owns.
    static Com adopt(T* p) {
        Com c;
        c.p_ = p;
        return c;
    }
    // Adds a reference of its own to a borrowed pointer.
    static Com share(T* p) {
        if (p) p->AddRef();
        return adopt(p);
    }

    void reset() {
        if (T* p = std::exchange(p_, nullptr)) p->Release();
    }
    // For out-parameters: drops what is held and lets the callee fill it.
    T** put() {
        reset();
        return &p_;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

    // The object's interface iid, or nothing when it does not have it.
    template <class U>
    Com<U> query(const IID& iid) const {
        Com<U> out;
        if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(out.put()));
        return out;
    }

private:
    T* p_ = nullptr;
};

// A handler object for an interface whose one method is Invoke(A, B). A fatal error in the body
// ends the process (guarded) instead of crossing the browser view's frames.
template <class Interface, class A, class B>
class Handler final : public Interface {
public:
    Handler(const IID& iid, std::function<HRESULT(A, B)> body) : iid_(iid), body_(std::move(body)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(A a, B b) override {
        HRESULT hr = S_OK;
        guarded([&] { hr = body_(a, b); });
        return hr;
    }

private:
    ~Handler() = default;
    const IID iid_;
    std::function<HRESULT(A, B)> body_;
    std::atomic<ULONG> refs_{1};
};

// A new handler; the holder owns its one reference.
template <class Interface, class A, class B>
Com<Interface> make_handler(const IID& iid, std::function<HRESULT(A, B)> body) {
    return Com<Interface>::adopt(new Handler<Interface, A, B>(iid, std::move(body)));
}

// Text the browser view allocated (CoTaskMemAlloc), freed when the holder goes.
class CoText {
public:
    CoText() = default;
    CoText(const CoText&) = delete;
    CoText& operator=(const CoText&) = delete;
    ~CoText() { CoTaskMemFree(p_); }
    LPWSTR* put() {
        CoTaskMemFree(std::exchange(p_, nullptr));
        return &p_;
    }
    std::wstring_view view() const { return p_ ? std::wstring_view(p_) : std::wstring_view(); }

private:
    LPWSTR p_ = nullptr;
};

}  // namespace od::shell::win
