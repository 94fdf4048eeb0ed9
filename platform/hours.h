// Weekly hours: the times of the week a volunteer allows something
// (computing, network use), written as text a volunteer reads and writes:
//
//   "08:00-18:00"                          every day
//   "mon-fri 22:00-07:00, sat-sun 00:00-24:00"
//
// A span is an optional day or day range ("mon", "mon-fri", "fri-mon";
// English three-letter names, any case) and a start and end time (H:MM or
// HH:MM; an end of "00:00" or "24:00" is midnight). A span whose end is not after its
// start runs past midnight into the next day and belongs to the day it starts on: "fri
// 22:00-07:00" is Friday night until Saturday 07:00. Spans are separated by commas and
// may overlap.
//
// Times are local, as the platform's calendar gives them (its time zone,
// daylight saving included): every instant is worked out afresh with
// mktime, so a span keeps its wall-clock times across a change of offset.
// Instants are seconds since 1970-01-01 UTC. Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t HOURS_MAX_SPANS = 16;

struct HoursSpan {
  uint8_t days;    // bit d set for weekday d, 0 = Sunday .. 6 = Saturday
  uint16_t start;  // minutes after midnight, 0..1439
  uint16_t end;    // minutes after midnight, 1..1440; <= start runs past midnight
};

struct Hours {
  uint32_t count;  // spans in use; 0 means none
  HoursSpan spans[HOURS_MAX_SPANS];
};

// Reads text into *out. 0; or -1 with out->count 0 when text is missing,
// empty, or not of the form above (an unknown day, a time out of range, a
// span of no length such as "08:00-08:00", more than HOURS_MAX_SPANS spans).
int HoursParse(Hours* out, const char* text);

// Whether the local time at instant t lies inside one of the spans.
bool HoursContain(const Hours* hours, int64_t t);

// The first instant after t at which a span starts or ends, that is, the
// next at which HoursContain may change; t + one week when hours has none.
int64_t HoursNextEdge(const Hours* hours, int64_t t);

// The first instant at or after t that lies inside the hours: t itself when
// it does, -1 when the hours have no span that opens within a week.
int64_t HoursNextOpening(const Hours* hours, int64_t t);

// Writes instant t as its local weekday and time, such as "Mon 22:00", into
// text (at least HOURS_TEXT_SIZE bytes).
inline constexpr size_t HOURS_TEXT_SIZE = 16;
void HoursFormat(char* text, int64_t t);
