/*
 * Turns the live statistics records into compact JSON text. The describe overloads pair each key
 * with a member, and json::write and json::to_json choose among them by the record type in the
 * tag, so a nested record is written through its own description. system_stats_json and
 * all_stats_json place their keys by hand instead, on a json::Writer that fills a local string,
 * because a part of each has its own writer. all_stats_json joins the finished texts of the
 * separate writers, so a change to one of those formats also changes the combined reply.
 */
#include "hardware/system_stats.h"

#include "records/json_writer.h"

namespace od::hardware {

// The `auto` return type is deduced from the body, so a description has to stand above the code
// that uses it. The key is separate text: renaming a member leaves the JSON as it was, and a new
// member stays out of the JSON until it gets a field here.
constexpr auto describe(json::tag<CpuStats>) {
    using json::field;
    using C = CpuStats;
    return json::record<C>(
        "CpuStats", field("usage", &C::usage), field("temperature", &C::temperature), field("frequency", &C::frequency),
        field("cores", &C::cores), field("brand", &C::brand), field("physical_cores", &C::physical_cores),
        field("threads", &C::threads), field("core_temps", &C::core_temps), field("core_usages", &C::core_usages),
        field("core_frequencies", &C::core_frequencies), field("parked_cores", &C::parked_cores),
        field("voltage", &C::voltage), field("soc_voltage", &C::soc_voltage), field("package_power", &C::package_power),
        field("core_power", &C::core_power), field("vrm_temp", &C::vrm_temp), field("has_hybrid", &C::has_hybrid),
        field("p_core_count", &C::p_core_count), field("e_core_count", &C::e_core_count),
        field("core_types", &C::core_types), field("power_plan_min_cpu", &C::power_plan_min_cpu),
        field("power_plan_core_parking_min", &C::power_plan_core_parking_min));
}

constexpr auto describe(json::tag<MemoryStats>) {
    using json::field;
    using M = MemoryStats;
    // `frequency` is in MHz here but in GHz in CpuStats, so under the same key 3200 here compares
    // with 3.2 there.
    return json::record<M>("MemoryStats", field("used", &M::used), field("total", &M::total),
                           field("percentage", &M::percentage), field("frequency", &M::frequency),
                           field("type", &M::type));
}

constexpr auto describe(json::tag<ProcessInfo>) {
    using json::field;
    using P = ProcessInfo;
    // `cpu_usage` is measured against one processor, so it can pass 100: a process that keeps two
    // processors busy reads about 200.
    return json::record<P>("ProcessInfo", field("pid", &P::pid), field("name", &P::name),
                           field("cpu_usage", &P::cpu_usage), field("memory", &P::memory));
}

constexpr auto describe(json::tag<DiskInfo>) {
    using json::field;
    using D = DiskInfo;
    // Sizes and speeds use different bases: a `read_speed` of 100 is 104857600 bytes per second,
    // about 0.105 of the decimal GB that `total_space` counts.
    return json::record<D>("DiskInfo", field("id", &D::id), field("name", &D::name), field("disk_type", &D::disk_type),
                           field("total_space", &D::total_space), field("used_space", &D::used_space),
                           field("temperature", &D::temperature), field("health", &D::health),
                           field("health_status", &D::health_status), field("read_speed", &D::read_speed),
                           field("write_speed", &D::write_speed));
}

constexpr auto describe(json::tag<InterfaceStats>) {
    using json::field;
    using I = InterfaceStats;
    // These two keys also occur in NetworkStats with another meaning: without traffic the values
    // here stay where they are, while the ones there fall to 0.
    return json::record<I>("InterfaceStats", field("name", &I::name), field("mac", &I::mac),
                           field("download_speed", &I::download_speed), field("upload_speed", &I::upload_speed));
}

constexpr auto describe(json::tag<NetworkStats>) {
    using json::field;
    using N = NetworkStats;
    return json::record<N>("NetworkStats", field("download_speed", &N::download_speed),
                           field("upload_speed", &N::upload_speed), field("total_download", &N::total_download),
                           field("total_upload", &N::total_upload), field("interfaces", &N::interfaces));
}

constexpr auto describe(json::tag<ExtendedSensorData>) {
    using json::field;
    using E = ExtendedSensorData;
    // A record without readings holds 0 in its numbers, so `lhm_available` has to be read before a
    // 0 is taken as a measurement. The maps are unordered, so look a reading up by its name and
    // not by its position.
    return json::record<E>(
        "ExtendedSensorData", field("lhm_available", &E::lhm_available), field("fan_speeds", &E::fan_speeds),
        field("voltages", &E::voltages), field("ssd_temps", &E::ssd_temps), field("mobo_all_temps", &E::mobo_all_temps),
        field("cpu_package_power", &E::cpu_package_power), field("cpu_core_power", &E::cpu_core_power),
        field("cpu_soc_voltage", &E::cpu_soc_voltage), field("chipset_temp", &E::chipset_temp),
        field("vrm_temp", &E::vrm_temp), field("gpu_hotspot", &E::gpu_hotspot), field("gpu_fan_rpm", &E::gpu_fan_rpm),
        field("gpu_power", &E::gpu_power));
}

constexpr auto describe(json::tag<PawnioStatus>) {
    using json::field;
    using P = PawnioStatus;
    return json::record<P>("PawnioStatus", field("installed", &P::installed),
                           field("install_location", &P::install_location), field("download_url", &P::download_url));
}

// The board summary has a writer only (its codec reads nothing), so the whole is written here.
std::string system_stats_json(const SystemStats& stats) {
    std::string out;
    // The writer fills `out`, so the string is declared first and outlives it.
    json::Writer writer(out);
    writer.begin_object();
    writer.key("cpu");
    json::write(writer, stats.cpu);
    writer.key("ram");
    json::write(writer, stats.ram);
    writer.key("processes");
    json::write(writer, stats.processes);
    writer.key("storage");
    json::write(writer, stats.storage);
    writer.key("motherboard");
    json::write(writer, stats.motherboard);
    writer.key("uptime");
    writer.value(stats.uptime);
    writer.end_object();
    return out;
}
std::string network_stats_json(const NetworkStats& stats) { return json::to_json(stats); }
std::string extended_sensor_json(const ExtendedSensorData& data) { return json::to_json(data); }
std::string pawnio_status_json(const PawnioStatus& status) { return json::to_json(status); }

// The graphics record has its own writer; the whole is the three parts and the time stamp.
std::string all_stats_json(const AllStats& stats) {
    std::string out;
    json::Writer writer(out);
    writer.begin_object();
    writer.key("system");
    // raw places text that is already JSON; passed as a string value it would be quoted and
    // escaped. The text therefore has to be exactly one complete JSON value.
    writer.raw(system_stats_json(stats.system));
    writer.key("gpu");
    writer.raw(gpu_stats_json(stats.gpu));
    writer.key("network");
    writer.raw(network_stats_json(stats.network));
    writer.key("timestamp");
    writer.value(stats.timestamp);
    writer.end_object();
    return out;
}

}  // namespace od::hardware
