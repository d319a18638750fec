// Drive letters through the volume functions, physical drives through the storage control codes
// on \\.\PhysicalDriveN. Handles live only within one call of the pass.

#include "sidecar/platform/storage.h"

#include <windows.h>
#include <winioctl.h>

#include <string>

namespace od::kelvix::platform {
namespace {

// Closes a device handle at scope end. Both null and INVALID_HANDLE_VALUE count as no handle,
// since CreateFileW reports failure with the latter.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (valid()) CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

// Sharing for read and write is needed because the system and other programs already have these
// devices open. An access of 0 opens a device for queries that need neither read nor write rights.
HANDLE open_device(const std::wstring& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Sends one control code and returns just the bytes the driver reported as written: 256 offered
// and 32 returned give a result of 32. A refused request, or an answer that does not fit and is
// reported as an error, gives nullopt.
std::optional<Bytes> control(HANDLE handle, DWORD code, const void* input, std::size_t input_size,
                             std::size_t output_size) {
    Bytes out(output_size, 0);
    DWORD returned = 0;
    if (!DeviceIoControl(handle, code, const_cast<void*>(input), static_cast<DWORD>(input_size),
                         out.empty() ? nullptr : out.data(), static_cast<DWORD>(out.size()), &returned, nullptr)) {
        return std::nullopt;
    }
    out.resize(std::min<std::size_t>(returned, out.size()));
    return out;
}

class WinStorageDevice final : public StorageDevice {
public:
    // Takes over the handle; it is closed together with this object.
    explicit WinStorageDevice(HANDLE h) : handle_(h) {}

    // The answer is cut to what the driver returned, so it can be shorter than output_size, and a
    // caller must check its length before reading fields from it.
    std::optional<Bytes> query_property(std::span<const std::uint8_t> input, std::size_t output_size) override {
        // The protocol-specific query uses one buffer for its request and its answer.
        Bytes buffer(std::max(input.size(), output_size), 0);
        // The buffer has the larger of the two sizes, so the request fits even when it is longer
        // than the expected answer.
        std::copy(input.begin(), input.end(), buffer.begin());
        DWORD returned = 0;
        if (!DeviceIoControl(handle_.get(), IOCTL_STORAGE_QUERY_PROPERTY, buffer.data(),
                             static_cast<DWORD>(input.size()), buffer.data(), static_cast<DWORD>(output_size),
                             &returned, nullptr)) {
            return std::nullopt;
        }
        buffer.resize(std::min<std::size_t>(returned, output_size));
        return buffer;
    }
    std::optional<Bytes> length_info() override {
        // The answer is a single 64-bit length, hence 8 bytes. This code needs read access, so it
        // fails on a handle opened with access 0.
        return control(handle_.get(), IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, 8);
    }
    std::optional<Bytes> drive_geometry_ex(std::size_t output_size) override {
        return control(handle_.get(), IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, output_size);
    }
    std::optional<Bytes> disk_performance(std::size_t output_size) override {
        return control(handle_.get(), IOCTL_DISK_PERFORMANCE, nullptr, 0, output_size);
    }
    std::optional<Bytes> smart_receive(std::span<const std::uint8_t> input, std::size_t output_size) override {
        return control(handle_.get(), SMART_RCV_DRIVE_DATA, input.data(), input.size(), output_size);
    }

private:
    Handle handle_;
};

std::wstring drive_path(std::uint32_t index) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(index); }

class WinStorage final : public Storage {
public:
    std::vector<VolumeAnswer> volumes() override {
        // An empty card reader or disc drive would otherwise raise the "no disk" dialog, which
        // holds this thread (and every record after it) until someone clicks it away.
        DWORD previous_mode = 0;
        const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &previous_mode);
        std::vector<VolumeAnswer> out;
        // Bit 0 stands for A:, bit 1 for B: and so on; a mask of 0xC therefore yields C: and D:.
        const DWORD mask = GetLogicalDrives();
        for (int i = 0; i < 26; ++i) {
            if ((mask & (1u << i)) == 0) continue;
            const wchar_t letter = static_cast<wchar_t>(L'A' + i);
            // The volume functions below want the root with its trailing backslash, as in C:\.
            const std::wstring root = std::wstring(1, letter) + L":\\";
            VolumeAnswer v;
            v.letter = std::string(1, static_cast<char>('A' + i)) + ":";
            v.drive_type = GetDriveTypeW(root.c_str());
            ULARGE_INTEGER caller_free{}, total{}, total_free{};
            // A drive without a medium fails here and keeps the default sizes, but is still listed
            // with its letter and type.
            if (GetDiskFreeSpaceExW(root.c_str(), &caller_free, &total, &total_free)) {
                v.total_bytes = total.QuadPart;
                // The free space of the whole volume, not the caller's share, which a disk quota
                // can make smaller.
                v.free_bytes = total_free.QuadPart;
            }
            wchar_t label[64] = {};
            wchar_t fs[32] = {};
            if (GetVolumeInformationW(root.c_str(), label, 64, nullptr, nullptr, nullptr, fs, 32)) {
                // The whole fixed array is taken, so the text carries its zero padding; the file
                // system name below is handled the same way.
                v.label = std::u16string(reinterpret_cast<const char16_t*>(label), 64);
                v.fs = std::u16string(reinterpret_cast<const char16_t*>(fs), 32);
            }
            // No trailing backslash here: with one, the path would name the root folder instead of
            // the volume device. The 256-byte answer has room for an 8-byte header and ten extents
            // of 24 bytes.
            const Handle volume(open_device(L"\\\\.\\" + std::wstring(1, letter) + L":", 0));
            if (volume.valid())
                v.extents = control(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, 256);
            out.push_back(std::move(v));
        }
        // The mode belongs to the thread, so it must be restored before other work runs on it.
        if (mode_set) SetThreadErrorMode(previous_mode, nullptr);
        return out;
    }

    std::unique_ptr<StorageDevice> open_drive(std::uint32_t index) override {
        // Read access is tried first because some queries require it. Without that right the drive
        // is opened with access 0, which still serves the property and geometry queries.
        HANDLE h = open_device(drive_path(index), GENERIC_READ);
        if (h == INVALID_HANDLE_VALUE) h = open_device(drive_path(index), 0);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<WinStorageDevice>(h);
    }

    std::unique_ptr<StorageDevice> open_for_smart(std::uint32_t index) override {
        // SMART_RCV_DRIVE_DATA requires both read and write access, so there is no weaker second
        // attempt here.
        HANDLE h = open_device(drive_path(index), GENERIC_READ | GENERIC_WRITE);
        if (h == INVALID_HANDLE_VALUE) return nullptr;
        return std::make_unique<WinStorageDevice>(h);
    }
};

}  // namespace

std::unique_ptr<Storage> open_storage() { return std::make_unique<WinStorage>(); }

}  // namespace od::kelvix::platform
