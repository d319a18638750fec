/*
 * Carries an update through three calls joined by an offer id: check() asks the server and stores
 * an offer, download() fetches and verifies its package into a private folder, and install()
 * verifies it again before starting or staging it. An offer's folder pointer stays null until its
 * download has been verified, and install() refuses to go on without it. The offers, the busy flag
 * and the id counter are shared between threads under one mutex, which is not held during a
 * transfer or a signature check. close() may come at any moment, so the longer steps work on a
 * copy of the offer and look the id up again afterwards.
 */
#include "shell/updater.h"

#include <algorithm>
#include <vector>
#include <system_error>

#include "base/text.h"
#include "records/json_value.h"
#include "records/json_writer.h"

namespace od::shell {

namespace {

namespace fs = std::filesystem;
using platform::HttpErrorKind;

// Turns a transport error into the user's text; `package` picks the wording for the package or for
// the update information. The switch has no default: `invalid` breaks out to the last return,
// which also serves any value outside the enum.
std::string connection_text(const platform::HttpError& error, bool package) {
    switch (error.kind) {
        case HttpErrorKind::insecure: return std::string(kUpdateHttpsOnly);
        case HttpErrorKind::unreachable: return "The update server could not be reached: " + error.detail;
        case HttpErrorKind::timed_out: return "The update server did not answer in time";
        case HttpErrorKind::too_large:
            return package ? "The update is larger than allowed" : "The update information is larger than allowed";
        case HttpErrorKind::interrupted:
            return package ? "The download of the update was interrupted"
                           : "Reading the update information was interrupted";
        case HttpErrorKind::cancelled: return "The download of the update was cancelled";
        case HttpErrorKind::redirects: return "The update server redirected too many times";
        case HttpErrorKind::invalid: break;
    }
    return "The update address is not valid: " + error.detail;
}

std::string manifest_error(std::string_view what) {
    return "The update information is not valid: " + std::string(what);
}

// Ranks one dot-separated part of a pre-release. Two numbers are compared by length and then by
// characters, so they are never converted and cannot overflow: "9" ranks below "10" because it is
// shorter. This relies on numbers without leading zeros, as semantic versioning requires. An empty
// part counts as a word.
int compare_identifiers(std::string_view a, std::string_view b) {
    const bool a_numeric = !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool b_numeric = !b.empty() && std::all_of(b.begin(), b.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (a_numeric && b_numeric) {
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a == b ? 0 : (a < b ? -1 : 1);
    }
    if (a_numeric != b_numeric) return a_numeric ? -1 : 1;  // numbers rank below words
    return a == b ? 0 : (a < b ? -1 : 1);
}

// A safe file name for the package: the address's last segment if it is plain, else a fixed one.
std::string package_name(std::string_view url) {
    // The query and fragment go first, since they may contain slashes of their own:
    // "/a/setup-1.2.exe?from=x/y" gives "setup-1.2.exe". Without a slash, rfind gives npos, and
    // npos + 1 wraps to 0, which keeps the whole text.
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    const std::string_view last = path.substr(path.rfind('/') + 1);
    const bool plain =
        !last.empty() && last.size() <= 100 && last.front() != '.' && std::all_of(last.begin(), last.end(), [](char c) {
            // Separators, colons and percent signs are not in this list, and a leading dot is
            // refused above, so the name can neither be ".." nor point outside the download
            // folder.
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                   c == '_';
        });
    return plain ? std::string(last) : std::string("update-package");
}

}  // namespace

// The first differing number decides; the pre-release parts matter only when all three are equal.
// So 1.2.0-rc.1 ranks below 1.2.0 but above 1.1.9.
int compare_versions(const config::SemVer& a, const config::SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // A pre-release ranks below the release itself.
    if (a.pre_release.empty() || b.pre_release.empty()) {
        // At least one side is a full release here: two of them are equal, otherwise the one
        // without a pre-release is the higher.
        if (a.pre_release.empty() == b.pre_release.empty()) return 0;
        return a.pre_release.empty() ? 1 : -1;
    }
    std::string_view x = a.pre_release, y = b.pre_release;
    for (;;) {
        // Without a dot, find gives npos and substr takes all that is left, so the last part needs
        // no case of its own.
        const std::string_view xi = x.substr(0, x.find('.')), yi = y.substr(0, y.find('.'));
        if (const int c = compare_identifiers(xi, yi); c != 0) return c;
        const bool x_more = x.find('.') != std::string_view::npos, y_more = y.find('.') != std::string_view::npos;
        // All parts so far are equal, so the side with parts left ranks higher: "rc.1" is above
        // "rc". Past this line both sides have a dot, which the two remove_prefix calls below
        // depend on.
        if (!x_more || !y_more) return x_more == y_more ? 0 : (x_more ? 1 : -1);
        x.remove_prefix(x.find('.') + 1);
        y.remove_prefix(y.find('.') + 1);
    }
}

Updater::Updater(std::string endpoint, platform::MinisignKey key, UpdaterSetup setup)
    : endpoint_(std::move(endpoint)), key_(key), setup_(std::move(setup)) {}

// Only the first endpoint of the list is used. The setup is taken over unchecked; its HTTP client
// must not be null, because check() and download() dereference it.
std::expected<std::unique_ptr<Updater>, std::string> Updater::create(std::string_view settings_json,
                                                                     UpdaterSetup setup) {
    auto parsed = json::parse(settings_json);
    if (!parsed || !parsed->is_object()) return std::unexpected("the updater settings are not a JSON object");
    const json::Object& settings = parsed->as_object();
    const json::Value* endpoints = settings.find("endpoints");
    // The order of these tests matters: front() may only be called once the value is known to be
    // an array that is not empty.
    if (!endpoints || !endpoints->is_array() || endpoints->as_array().empty() ||
        !endpoints->as_array().front().is_string()) {
        return std::unexpected("the updater settings have no endpoint");
    }
    const json::Value* pubkey = settings.find("pubkey");
    if (!pubkey || !pubkey->is_string()) return std::unexpected("the updater settings have no public key");
    auto key = platform::parse_minisign_key(pubkey->as_string());
    if (!key) return std::unexpected("the update key does not parse: " + key.error());
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<Updater>(new Updater(endpoints->as_array().front().as_string(), *key, std::move(setup)));
}

// Gives an empty optional both when the server answers 204 and when the version it names is not
// newer than the running one. A newer one is stored as an offer, and its id is what download(),
// install() and close() take.
std::expected<std::optional<UpdateOffer>, std::string> Updater::check() {
    {
        // The flag is tested and set under one lock, so two callers cannot both find it free. The
        // second is refused at once and does not wait.
        std::lock_guard lock(mutex_);
        if (busy_) return std::unexpected(std::string(kUpdateBusy));
        busy_ = true;
    }
    // Clears the flag on every way out of the function. It is created only after the flag was set
    // here, so a refused call cannot clear the flag of the one that is running.
    struct Release {
        Updater& self;
        ~Release() {
            std::lock_guard lock(self.mutex_);
            self.busy_ = false;
        }
    } release{*this};

    std::string url = endpoint_;
    // Replaces the first occurrence of a placeholder; a template without it stays as it is.
    auto fill = [&](std::string_view key, std::string_view value) {
        if (const auto at = url.find(key); at != std::string::npos) url.replace(at, key.size(), value);
    };
    fill("{{target}}", setup_.target);
    fill("{{arch}}", setup_.arch);
    fill("{{current_version}}", setup_.current_version);
    // Tested on the filled address, the one that is really requested.
    if (!platform::http::is_https(url)) return std::unexpected(std::string(kUpdateHttpsOnly));

    platform::HttpRequest request;
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.max_body = setup_.manifest_cap;
    auto answer = setup_.http->fetch(request);
    if (!answer) return std::unexpected(connection_text(answer.error(), false));
    if (answer->status == 204) return std::nullopt;
    if (answer->status != 200) {
        return std::unexpected("The update server answered with status " + std::to_string(answer->status));
    }

    auto manifest = json::parse(answer->body);
    if (!manifest || !manifest->is_object()) return std::unexpected(manifest_error("it is not a JSON object"));
    const json::Object& m = manifest->as_object();
    // A missing field and a null are treated alike: an error if required, otherwise an empty text.
    // A value of another type is an error even for an optional field.
    auto text_field = [&](std::string_view key, bool required) -> std::expected<std::string, std::string> {
        const json::Value* v = m.find(key);
        if (!v || v->is_null()) {
            if (required) return std::unexpected(manifest_error("`" + std::string(key) + "` is missing"));
            return std::string();
        }
        if (!v->is_string()) return std::unexpected(manifest_error("`" + std::string(key) + "` is not a text"));
        return v->as_string();
    };
    auto version_text = text_field("version", true);
    if (!version_text) return std::unexpected(version_text.error());
    // Servers often write "v1.2.3"; the version itself must be a semantic version.
    std::string_view bare = *version_text;
    // Only one lower-case "v" is dropped. `bare` points into version_text, which therefore has to
    // stay alive and unchanged until the offer is built.
    if (bare.starts_with('v')) bare.remove_prefix(1);
    const auto version = config::parse_semver(bare);
    if (!version) return std::unexpected(manifest_error("`version` is not a semantic version"));
    const auto current = config::parse_semver(setup_.current_version);
    if (!current) return std::unexpected("This program's version is not a semantic version");

    auto package_url = text_field("url", true);
    if (!package_url) return std::unexpected(package_url.error());
    auto signature = text_field("signature", true);
    if (!signature) return std::unexpected(signature.error());
    auto notes = text_field("notes", false);
    if (!notes) return std::unexpected(notes.error());
    auto date = text_field("pub_date", false);
    if (!date) return std::unexpected(date.error());

    // The fields are read before this comparison, so incomplete update information is reported
    // even when it names no newer version. An equal or older version is not offered, which rules
    // out a downgrade.
    if (compare_versions(*version, *current) <= 0) return std::nullopt;
    if (!platform::http::is_https(*package_url)) return std::unexpected(std::string(kUpdateHttpsOnly));
    // The field holds the whole signature file in Base64; the decoded text is what the offer keeps
    // and verify_held() receives.
    const auto signature_file = text::base64_decode(*signature);
    if (!signature_file) return std::unexpected(manifest_error("`signature` is not Base64"));

    // This lock is declared after `release` and so is destroyed before it. The other way round,
    // the destructor of `release` would lock a mutex this thread still holds.
    std::lock_guard lock(mutex_);
    // Ids count up from 1 and are not given out again after close(), so an old id cannot reach a
    // later offer. Each successful check adds an offer of its own, which stays until it is closed.
    const std::uint64_t rid = next_rid_++;
    UpdateOffer shown{rid, std::string(bare), setup_.current_version, *date, *notes};
    offers_[rid] = Offer{shown, *package_url, *signature_file, nullptr, {}, nullptr};
    return shown;
}

// Feeds the sealed file to the signature check piece by piece, so the package need not fit in
// memory. download() and install() both replace the detailed error with the fixed text for the
// user.
std::expected<void, std::string> Updater::verify_held(const platform::PrivateDir& dir, std::string_view file,
                                                      const std::string& signature) {
    std::uint64_t offset = 0;
    platform::MinisignReader reader = [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        auto n = dir.read_sealed(file, offset, buffer);
        if (!n) return std::unexpected("the downloaded file cannot be read");
        // Moves on by the bytes really read, not by the buffer's size, so a short read leaves no
        // gap.
        offset += *n;
        return *n;
    };
    auto verified = platform::verify_minisign(key_, signature, reader);
    if (!verified) return std::unexpected(verified.error());
    return {};
}

// Claims the busy flag, streams the package into a fresh private folder, seals and verifies it,
// and only then attaches the folder to the offer. Until that point this call holds the only
// reference to the folder, so an early return drops it.
std::expected<fs::path, std::string> Updater::download(std::uint64_t rid,
                                                       const std::function<void(const DownloadProgress&)>& progress) {
    Offer offer;
    // Shared with the stored offer, so that close() can erase the offer and still stop the
    // transfer.
    auto cancel = std::make_shared<std::stop_source>();
    {
        std::lock_guard lock(mutex_);
        const auto found = offers_.find(rid);
        if (found == offers_.end()) return std::unexpected(std::string(kUpdateUnknown));
        if (busy_) return std::unexpected(std::string(kUpdateBusy));
        busy_ = true;
        // Stored under the same lock that claims the flag, so close() finds either an offer
        // without a download or one it can cancel.
        found->second.cancel = cancel;
        offer = found->second;
    }
    // Looks the offer up by id, because close() may have erased it meanwhile. `dir` is declared
    // later and so is destroyed first: the folder of a failed download is dropped before the next
    // download can begin.
    struct Release {
        Updater& self;
        std::uint64_t rid;
        ~Release() {
            std::lock_guard lock(self.mutex_);
            self.busy_ = false;
            if (auto found = self.offers_.find(rid); found != self.offers_.end()) found->second.cancel.reset();
        }
    } release{*this, rid};
    if (!platform::http::is_https(offer.url)) return std::unexpected(std::string(kUpdateHttpsOnly));

    std::error_code ec;
    fs::create_directories(setup_.download_root, ec);
    if (ec) return std::unexpected("The update could not be saved: " + ec.message());
    // A folder of its own that others cannot write, so nobody can swap the package between its
    // check and its start; everything in it goes with it unless the verified package is kept.
    auto made = platform::PrivateDir::create_in(setup_.download_root, "update");
    if (!made) return std::unexpected("The update could not be saved: " + made.error().text());
    auto dir = std::make_shared<platform::PrivateDir>(std::move(*made));
    const std::string name = package_name(offer.url);
    // The path serves messages and the caller only; the writes go through `dir` by name.
    const fs::path file = dir->file_path(name);
    if (auto created = dir->create_file(name); !created) {
        return std::unexpected("The update could not be saved to " + file.string());
    }

    {
        using Clock = std::chrono::steady_clock;
        Clock::time_point last_report{};
        std::uint64_t pending = 0;
        bool write_failed = false;
        platform::HttpHandler handler;
        handler.on_head = [&](int status, const std::vector<platform::HttpHeader>&,
                              std::optional<std::uint64_t> length) {
            if (status != 200) return true;  // reported after the transfer, with its status
            progress({DownloadProgress::Kind::started, length, 0});
            last_report = Clock::now();
            return true;
        };
        int status = 0;
        handler.on_data = [&](std::string_view chunk) {
            if (!dir->append_file(name, chunk)) {
                write_failed = true;
                return false;
            }
            // Bytes are collected between reports. With an interval of 100 ms, chunks of 16 KB
            // arriving 40, 80 and 120 ms after the last report give a single report of 48 KB.
            pending += chunk.size();
            if (Clock::now() - last_report >= setup_.progress_interval) {
                progress({DownloadProgress::Kind::progress, std::nullopt, pending});
                pending = 0;
                last_report = Clock::now();
            }
            return true;
        };
        platform::HttpRequest request;
        request.url = offer.url;
        request.max_body = setup_.package_cap;
        request.total_timeout = std::chrono::milliseconds(0);
        auto streamed = setup_.http->stream(request, handler, cancel->get_token());
        // Tested before the transfer's own result, since the handler ended the transfer itself and
        // the user should read of a failed save, not of a connection problem.
        if (write_failed) return std::unexpected("The update could not be saved to " + file.string());
        if (!streamed) return std::unexpected(connection_text(streamed.error(), true));
        status = streamed->status;
        if (status != 200) return std::unexpected("The update server answered with status " + std::to_string(status));
        // The rest is reported whatever the interval says, so the reported lengths add up to the
        // bytes received.
        if (pending > 0) progress({DownloadProgress::Kind::progress, std::nullopt, pending});
        // Sealing must come before the check, which reads the file through read_sealed.
        if (!dir->seal_file(name)) return std::unexpected("The update could not be saved to " + file.string());
    }
    if (auto verified = verify_held(*dir, name, offer.signature); !verified) {
        return std::unexpected(std::string(kUpdateNotVerified));
    }
    // Sent only once the signature holds, so a rejected package is not reported as finished.
    progress({DownloadProgress::Kind::finished, std::nullopt, 0});
    {
        std::lock_guard lock(mutex_);
        const auto found = offers_.find(rid);
        // Closed meanwhile: the file goes with it.
        if (found == offers_.end()) return std::unexpected("The download of the update was cancelled");
        // This reference keeps the folder alive after the return. The path given back is good only
        // while the offer holds it; another download of the same offer replaces it.
        found->second.dir = dir;
        found->second.file = name;
    }
    return file;
}

// Works on a copy of the offer that shares the folder, so a close() during the installation does
// not take the package away before this call ends.
std::expected<void, std::string> Updater::install(std::uint64_t rid) {
    Offer offer;
    {
        std::lock_guard lock(mutex_);
        const auto found = offers_.find(rid);
        if (found == offers_.end()) return std::unexpected(std::string(kUpdateUnknown));
        offer = found->second;
    }
    if (!offer.dir) return std::unexpected("The update has not been downloaded yet");
    auto forget = [&] {
        std::lock_guard lock(mutex_);
        if (auto found = offers_.find(rid); found != offers_.end()) found->second.dir.reset();
    };
    // The copy's reference and the stored one must both go for the folder to be released. A later
    // install() then answers that the update has not been downloaded.
    if (auto verified = verify_held(*offer.dir, offer.file, offer.signature); !verified) {
        offer.dir.reset();
        forget();
        return std::unexpected(std::string(kUpdateNotVerified));
    }
    // The package stays with the offer whatever this returns, so a failed start can be tried again
    // without another download.
    if (setup_.start_installer) return setup_.start_installer(offer.dir->file_path(offer.file));
    std::error_code ec;
    fs::create_directories(setup_.staging_root.parent_path(), ec);
    if (ec) return std::unexpected("The update could not be saved: " + ec.message());
    // The staging folder is the user's to write: the copy is created there as a plain file, never
    // through a link planted at its name, and checked through the handle it was written with.
    auto made = platform::WrittenFile::create(setup_.staging_root.parent_path(),
                                              platform::path_to_utf8(setup_.staging_root.filename()), offer.file);
    if (!made) return std::unexpected("The update could not be saved: " + made.error().text());
    platform::WrittenFile& staged = *made;
    {
        // Copies through a buffer of 1 MiB: with full reads, a package of 2.5 MiB takes pieces of
        // 1, 1 and 0.5 MiB, and a read of 0 bytes ends the loop. Each failure removes the staged
        // file, so no partial copy is left.
        std::vector<char> buffer(1 << 20);
        std::uint64_t offset = 0;
        for (;;) {
            auto n = offer.dir->read_sealed(offer.file, offset, buffer);
            if (!n) {
                staged.remove();
                return std::unexpected("The update could not be saved: " + n.error().text());
            }
            if (*n == 0) break;
            if (auto written = staged.append(std::string_view(buffer.data(), *n)); !written) {
                staged.remove();
                return std::unexpected("The update could not be saved to " + staged.path().string());
            }
            offset += *n;
        }
        if (!staged.flush()) {
            staged.remove();
            return std::unexpected("The update could not be saved to " + staged.path().string());
        }
    }
    // The copy is checked too, by the bytes the handle reads back: the staging folder is not the
    // download folder.
    std::uint64_t offset = 0;
    platform::MinisignReader reader = [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        auto n = staged.read_at(offset, buffer);
        if (!n) return std::unexpected("the saved update cannot be read");
        offset += *n;
        return *n;
    };
    // Unlike a failure of the first check, this one removes only the staged copy; the package in
    // the private folder stays with the offer.
    if (auto verified = platform::verify_minisign(key_, offer.signature, reader); !verified) {
        staged.remove();
        return std::unexpected(std::string(kUpdateNotVerified));
    }
    // Even a good copy is answered as an error, because nothing was installed.
    // run_updater_operation() ends the program after a success, which must not happen here.
    return std::unexpected("Installing updates is not available on this system; the verified update was saved to " +
                           staged.path().string());
}

// An unknown id is ignored, so closing twice does nothing. The folder of a download still running
// is not in the offer yet; download() drops it when the stopped transfer returns.
void Updater::close(std::uint64_t rid) {
    std::shared_ptr<std::stop_source> cancel;
    std::shared_ptr<platform::PrivateDir> dir;  // released outside the lock: it removes the files
    {
        std::lock_guard lock(mutex_);
        const auto found = offers_.find(rid);
        if (found == offers_.end()) return;
        cancel = found->second.cancel;
        dir = std::move(found->second.dir);
        offers_.erase(found);
    }
    // Null when no download is running. Called outside the lock because request_stop runs
    // registered callbacks on this thread.
    if (cancel) cancel->request_stop();
}

// The id is written as an unsigned number, the one kind rid_arg() accepts when the page sends it
// back.
std::string Updater::offer_json(const std::optional<UpdateOffer>& offer) {
    if (!offer) return "null";
    json::Object o;
    o.insert_or_assign("rid", json::Value(offer->rid));
    o.insert_or_assign("version", json::Value(offer->version));
    o.insert_or_assign("currentVersion", json::Value(offer->current_version));
    o.insert_or_assign("date", json::Value(offer->date));
    o.insert_or_assign("notes", json::Value(offer->notes));
    return json::to_text(json::Value(std::move(o)));
}

// Fails before anything is built if the settings entry or either data folder is missing. The
// architecture, the size limits and the progress interval keep the defaults of UpdaterSetup.
std::expected<std::shared_ptr<Updater>, std::string> make_program_updater(
    const config::BuiltInConfig& config, std::shared_ptr<platform::HttpClient> http, const platform::Folders& folders,
    std::shared_ptr<platform::ProcessRunner> runner) {
    const auto entry = std::find_if(config.service_settings.begin(), config.service_settings.end(),
                                    [](const auto& setting) { return setting.first == "updater"; });
    if (entry == config.service_settings.end()) return std::unexpected("the configuration has no updater settings");
    auto program_data = platform::program_data_dir(folders);
    if (!program_data) return std::unexpected("the program-data folder is not known: " + program_data.error().text());
    auto local_data = platform::local_data_dir(folders);
    if (!local_data) return std::unexpected("the local data folder is not known: " + local_data.error().text());

    UpdaterSetup setup;
    setup.http = std::move(http);
    setup.current_version = config.version;
    setup.target = std::string(system_update_target());
    setup.download_root = *program_data / "updates";
    setup.staging_root = *local_data / "updates";
    // An empty function here is what makes install() take the staging path.
    setup.start_installer = system_installer_start(std::move(runner));
    auto made = Updater::create(entry->second, std::move(setup));
    if (!made) return std::unexpected(made.error());
    return std::shared_ptr<Updater>(std::move(*made));
}

}  // namespace od::shell
