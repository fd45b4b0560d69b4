#pragma once
// The cleaning steps that the in-database cleaning shares with scrub_dataframe.

#include "velora/core/dataframe.hpp"
#include "velora/core/text.hpp"

namespace velora::id_linker::detail {

// The text cleaning of clean_values, folding through `folder`, which may be shared by several
// calls and threads, so that a value repeated across calls is transliterated once.
void clean_text_values(const Column& values, text::MatchingFolder& folder, Column& out);

// Phone cleaning in two steps, so that values that need the same libphonenumber verdict get it
// once. phone_stages gives, for each value (read as clean_phone_numbers reads it), its stage text:
// null when the value cleans to null without parsing; otherwise the text whose verdict is its
// cleaned value, which is the phone-like run, or, for a run written with ASCII digits, blanks,
// hyphens, parentheses, dots and slashes only, its digits after an optional "+" (libphonenumber
// reads such a run by its digits alone, so one number written in several styles gives one stage
// text). phones_from_stages gives each stage text's cleaned value. Both run in the default region
// and keep their state within the call.
void phone_stages(const Column& values, Column& out);
void phones_from_stages(const Column& stages, Column& out);

}  // namespace velora::id_linker::detail
