#include <algorithm>
#include <map>
#include <vector>

#include "platform/hid.h"

namespace od::platform {

namespace {

struct GlobalState {
    std::uint32_t usage_page = 0;
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
    std::uint32_t report_id = 0;
};

}  // namespace

std::optional<HidDescriptorFacts> read_hid_report_descriptor(std::span<const std::uint8_t> descriptor) {
    HidDescriptorFacts facts;
    bool have_collection = false;
    GlobalState global;
    std::vector<GlobalState> pushed;
    // Local: the first usage before the next main item.
    bool have_usage = false;
    std::uint32_t last_usage = 0;
    int depth = 0;
    std::map<std::uint32_t, std::uint64_t> input_bits;  // by report id

    std::size_t at = 0;
    while (at < descriptor.size()) {
        const std::uint8_t prefix = descriptor[at];
        if (prefix == 0xFE) {  // a long item: its size byte, its tag, its data; nothing we read
            if (at + 2 >= descriptor.size()) return std::nullopt;
            const std::size_t length = descriptor[at + 1];
            if (at + 3 + length > descriptor.size()) return std::nullopt;
            at += 3 + length;
            continue;
        }
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        if (at + 1 + size > descriptor.size()) return std::nullopt;
        std::uint32_t data = 0;
        for (std::size_t i = 0; i < size; ++i) data |= std::uint32_t{descriptor[at + 1 + i]} << (8 * i);
        at += 1 + size;

        if (type == 0) {  // main
            if (tag == 0x8) {
                input_bits[global.report_id] += std::uint64_t{global.report_size} * global.report_count;
            } else if (tag == 0xA) {
                if (depth == 0 && data == 1 && !have_collection) {
                    have_collection = true;
                    const std::uint32_t usage = have_usage ? last_usage : 0;
                    // A four-byte usage carries its own page in the high half.
                    std::uint32_t page = usage > 0xFFFF ? usage >> 16 : global.usage_page;
                    facts.usage_page = static_cast<std::uint16_t>(page);
                    facts.usage = static_cast<std::uint16_t>(usage & 0xFFFF);
                }
                ++depth;
            } else if (tag == 0xC) {
                if (depth > 0) --depth;
            }
            have_usage = false;
            last_usage = 0;
        } else if (type == 1) {  // global
            switch (tag) {
                case 0x0: global.usage_page = data; break;
                case 0x7: global.report_size = data; break;
                case 0x8:
                    global.report_id = data;
                    facts.has_report_ids = true;
                    break;
                case 0x9: global.report_count = data; break;
                case 0xA: pushed.push_back(global); break;
                case 0xB:
                    if (!pushed.empty()) {
                        global = pushed.back();
                        pushed.pop_back();
                    }
                    break;
                default: break;
            }
        } else if (type == 2) {  // local
            if (tag == 0x0 && !have_usage) {
                have_usage = true;
                last_usage = size == 4 ? data : data & 0xFFFF;
            }
        }
    }
    if (!have_collection) return std::nullopt;
    std::uint64_t longest = 0;
    for (const auto& [id, bits] : input_bits) longest = std::max(longest, bits);
    // Windows counts the report id byte also when the device uses no report ids (it reads as 0).
    if (longest > 0) facts.input_report_length = static_cast<std::uint32_t>((longest + 7) / 8 + 1);
    return facts;
}

}  // namespace od::platform
