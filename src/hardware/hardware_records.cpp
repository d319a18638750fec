/*
 * Ties the hardware structs to their JSON keys and turns script output into rows. The describe
 * functions are the tables for reading the scripts' rows and for the memory modules, while the
 * MotherboardInfo codec walks motherboard_fields, either to write text or to build a Value. Both
 * codec paths share that one list, so their keys agree. Reading errors go back to the caller as
 * text.
 */
#include "hardware/hardware_records.h"

#include <tuple>
#include <utility>

namespace od::hardware {

// The unnamed parameter's type selects this overload. The MotherboardInfo codec relies on it for
// the elements of ram_slots.
constexpr auto describe(json::tag<RamSlot>) {
    using json::field;
    return json::record<RamSlot>("RamSlot", field("slot", &RamSlot::slot), field("capacity_gb", &RamSlot::capacity_gb),
                                 field("speed_mhz", &RamSlot::speed_mhz), field("manufacturer", &RamSlot::manufacturer),
                                 field("part_number", &RamSlot::part_number), field("rank", &RamSlot::rank));
}

// These keys repeat the property names that the disk inventory script prints, so a rename has to
// happen in both places.
constexpr auto describe(json::tag<DriveInfo>) {
    using json::field;
    return json::record<DriveInfo>("DriveInfo", field("DriveLetter", &DriveInfo::DriveLetter),
                                   field("BusType", &DriveInfo::BusType), field("MediaType", &DriveInfo::MediaType));
}

namespace disk_health {
// Stands in Row's own namespace, where argument-dependent lookup through json::tag<Row> can find
// it.
constexpr auto describe(json::tag<Row>) {
    using json::field;
    return json::record<Row>("Row", field("Letter", &Row::Letter), field("Health", &Row::Health),
                             field("Temp", &Row::Temp), field("Wear", &Row::Wear));
}
}  // namespace disk_health

namespace {

// MotherboardInfo's keys in writing order; its codec (declared in the header so that any record
// may hold one) writes from this list.
constexpr auto motherboard_fields = std::tuple{
    json::field("name", &MotherboardInfo::name),
    json::field("manufacturer", &MotherboardInfo::manufacturer),
    json::field("model", &MotherboardInfo::model),
    json::field("chipset", &MotherboardInfo::chipset),
    json::field("bios_version", &MotherboardInfo::bios_version),
    json::field("bios_vendor", &MotherboardInfo::bios_vendor),
    json::field("bios_date", &MotherboardInfo::bios_date),
    json::field("serial_number", &MotherboardInfo::serial_number),
    json::field("cpu_socket", &MotherboardInfo::cpu_socket),
    json::field("temperature", &MotherboardInfo::temperature),
    json::field("chipset_temp", &MotherboardInfo::chipset_temp),
    json::field("vrm_temp", &MotherboardInfo::vrm_temp),
    json::field("power_consumption", &MotherboardInfo::power_consumption),
    json::field("voltages", &MotherboardInfo::voltages),
    json::field("fan_speeds", &MotherboardInfo::fan_speeds),
    json::field("all_temps", &MotherboardInfo::all_temps),
    json::field("ram_slots", &MotherboardInfo::ram_slots),
    json::field("tpm_version", &MotherboardInfo::tpm_version),
    json::field("tpm_enabled", &MotherboardInfo::tpm_enabled),
    json::field("secure_boot", &MotherboardInfo::secure_boot),
    json::field("uefi_mode", &MotherboardInfo::uefi_mode),
    json::field("lhm_available", &MotherboardInfo::lhm_available),
};

}  // namespace

std::expected<std::vector<DriveInfo>, std::string> read_drive_inventory(std::string_view output) {
    auto rows = json::from_text<std::vector<DriveInfo>>(output);
    if (rows) return rows;
    // A lone {"DriveLetter":"C"} fails as a list and is wrapped here into a list of one.
    auto lone = json::from_text<DriveInfo>(output);
    if (lone) return std::vector<DriveInfo>{std::move(*lone)};
    const auto start = output.find_first_not_of(" \t\r\n");
    // Both readings failed, so the first character after the white space picks the error: "["
    // shows that a list was meant. Empty or blank output gets the single row's error.
    if (start != std::string_view::npos && output[start] == '[') return std::unexpected(std::move(rows.error()));
    return std::unexpected(std::move(lone.error()));
}

std::expected<std::vector<disk_health::Row>, std::string> read_disk_health_rows(std::string_view output) {
    // There is no second try as a lone row, so a single object is an error here.
    return json::from_text<std::vector<disk_health::Row>>(output);
}

}  // namespace od::hardware

namespace od::json {

void Codec<hardware::MotherboardInfo>::write(Writer& writer, const hardware::MotherboardInfo& info) {
    writer.begin_object();
    // The comma fold runs from left to right, so each key is followed by its value, in tuple
    // order. A member absent from motherboard_fields would be left out without a compile error.
    std::apply([&](const auto&... f) { ((writer.key(f.key), json::write(writer, info.*(f.member))), ...); },
               hardware::motherboard_fields);
    writer.end_object();
}

Value Codec<hardware::MotherboardInfo>::to_value(const hardware::MotherboardInfo& info) {
    std::vector<Object::Entry> entries;
    std::apply(
        [&](const auto&... f) { (entries.emplace_back(std::string(f.key), json::to_value(info.*(f.member))), ...); },
        hardware::motherboard_fields);
    return Value(Object::from_entries(std::move(entries)));
}

}  // namespace od::json
