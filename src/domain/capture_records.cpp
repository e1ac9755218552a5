/*
 * Turns the capture records into JSON text or values and reads the capture trigger back, leaving
 * keys and enum names to the RecordSpec and EnumSpec specialisations.
 */
#include "domain/capture_records.hpp"

namespace velnara::domain {

std::string format_native_code(std::uint32_t code) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "0x";
    // Goes from the highest four bits down and keeps leading zeros: code 5 gives "0x00000005".
    // `shift` has to be signed, or it would never fall below 0 to end the loop.
    for (int shift = 28; shift >= 0; shift -= 4)
        out += hex[(code >> shift) & 0xF];
    return out;
}

std::string serialize_selection_captured(const SelectionCaptured& captured) {
    return json::write(captured);
}

std::string serialize_selection_unavailable(const SelectionUnavailable& failure) {
    return json::write(failure);
}

json::Value selection_unavailable_to_value(const SelectionUnavailable& failure) {
    return json::to_value(failure);
}

std::string serialize_replace_result(const ReplaceResult& result) {
    return json::write(result);
}

std::string serialize_running_applications(const std::vector<RunningApplication>& apps) {
    return json::write(apps);
}

std::string serialize_diagnostics_report(const DiagnosticsReport& report) {
    return json::write(report);
}

json::Result<std::optional<CaptureTrigger>> deserialize_capture_trigger(
    const json::Value& arguments) {
    // Arguments that are not an object count as having no trigger; a trigger that is there goes to
    // read_value, whose result is returned as it stands.
    const json::Value* trigger = arguments.is_object() ? arguments.find("trigger") : nullptr;
    if (!trigger)
        return std::optional<CaptureTrigger>{};
    return json::read_value<std::optional<CaptureTrigger>>(*trigger);
}

}  // namespace velnara::domain
