// The delivery state of a message and the lifetimes offered for new messages.
#pragma once

#include <QString>

#include <array>
#include <cstdint>
#include <string_view>

namespace brindamel {

// Later values mean further progress; screens compare positions, so the order is fixed.
enum class MessageStatus : std::uint8_t { pending, sent, delivered, read };

std::string_view toString(MessageStatus status);
// Stored and sent by name. A name this version does not know reads as delivered: the message
// got somewhere, which is the least surprising state to show.
MessageStatus messageStatusFromString(std::string_view name);

enum class DisappearingTimer { off, thirtySeconds, fiveMinutes, oneHour, oneDay };

inline constexpr std::array<DisappearingTimer, 5> kDisappearingTimers = {
    DisappearingTimer::off, DisappearingTimer::thirtySeconds, DisappearingTimer::fiveMinutes,
    DisappearingTimer::oneHour, DisappearingTimer::oneDay};

int64_t seconds(DisappearingTimer timer);
QString label(DisappearingTimer timer);
std::string_view toString(DisappearingTimer timer);

}  // namespace brindamel
