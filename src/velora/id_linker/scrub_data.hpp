#pragma once
// Cleaning of the identifying columns of one input frame before its records are staged: text is
// trimmed, folded to ASCII and case-mapped; e-mail addresses are validated and normalised, with
// the aliases of one webmail provider folded together; phone numbers are brought to E.164.
//
// The column functions replace the named column of the frame in place (the cleaned column is
// always text) and return the frame. The per-value functions take one non-null value's text and
// give the cleaned text, or nullopt for null; they keep no state between calls and are safe to
// call from several threads at once.
//
// A cleaned value that would be empty becomes null: an empty identity value would otherwise be a
// blocking key shared by every record that lacks one, linking unrelated people.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velora/core/dataframe.hpp"
#include "velora/export.hpp"
#include "velora/id_linker/field_registry.hpp"

namespace velora::id_linker {

// The two domains of the webmail provider whose addresses ignore dots in the local part.
inline constexpr std::string_view WEBMAIL_DOMAIN = "gmail.com";
inline constexpr std::string_view WEBMAIL_SECOND_DOMAIN = "googlemail.com";

inline constexpr std::string_view DEFAULT_REGION_CODE = "US";

// Cleans every column that `field_map` registers, in registry order and by its kind, and returns
// a copy in which each registered column carries its identity property as its label; `df` keeps
// its labels and holds the cleaned values. An unregistered column that bears a property's name is
// left out of the copy (the registered, cleaned column wins), and several registered columns of
// one property become one column holding, row by row, the first non-null cleaned value in
// registry order. Without a registry (nullptr), lower-cases the labels of `df` in place and
// returns a copy of it.
// AssertionError "Missing columns to clean: {...}" before anything changes when a registered name
// is not a column; AssertionError "These column labels cannot be mapped to id graph: {...}", after
// cleaning, when a mapping is not among `id_graph_properties`.
VELORA_EXPORT DataFrame scrub_dataframe(DataFrame& df, const FieldRegistry* field_map,
                                        const std::vector<std::string>& id_graph_properties);
// The same, consuming the frame instead of copying it.
VELORA_EXPORT DataFrame scrub_dataframe(DataFrame&& df, const FieldRegistry* field_map,
                                        const std::vector<std::string>& id_graph_properties);

// scrub_dataframe with a registry, for a frame whose registered columns named in
// `already_cleaned` hold cleaned text already (cleaned by clean_values): the same checks and
// relabelling, with only the other registered columns cleaned here.
VELORA_EXPORT DataFrame scrub_partly_cleaned_dataframe(DataFrame&& df, const FieldRegistry& field_map,
                                        const std::vector<std::string>& id_graph_properties,
                                        const std::vector<std::string>& already_cleaned);

// The cleaning that scrub_dataframe gives a registered column of kind `kind`, for the values of
// `values` (any column kind, read as the column functions read it): each cleaned value goes to the
// same row of `out`, a text column of the same length whose rows start null. Each call keeps its
// own cleaner state, so several threads may clean at once.
VELORA_EXPORT void clean_values(const Column& values, FieldType kind, Column& out);

// Text cleaning of one column. `text_case` is "lower", "upper" or "capitalize"; any other text
// keeps the case. KeyError when the frame has no such column.
VELORA_EXPORT DataFrame& clean_text_fields(DataFrame& df, std::string_view text_col,
                                           std::string_view text_case = "lower");

// E-mail cleaning of one column: refused addresses become null. There is no deliverability check
// here: `validate_delivery` = true throws RuntimeError before the frame is touched.
VELORA_EXPORT DataFrame& clean_email(DataFrame& df, std::string_view email_col, bool validate_delivery = false);

// Phone cleaning of one column; `region_code` is the region of numbers written without a country
// code.
VELORA_EXPORT DataFrame& clean_phone_numbers(DataFrame& df, std::string_view phone_num_col,
                                             std::string_view region_code = DEFAULT_REGION_CODE);

// NFKD decomposition with every non-ASCII character then dropped, typographic apostrophes,
// hyphens and dashes becoming ' and -; text in which that would drop a letter ("Łukasz",
// "Straße", "Дмитрий", "王") is transliterated to Latin letters instead ("Lukasz", "Strasse",
// "Dmitrij", "wang").
VELORA_EXPORT std::string to_ascii(std::string_view text);

// Strip, fold to ASCII (as to_ascii), strip what folding left at the ends, apply the case; nullopt
// when nothing is left. A value holding a letter that ICU cannot spell in ASCII ("සුනිල්", "Ǝ")
// keeps its letters as written instead, NFKC-normalised, case-folded (or mapped to `text_case`),
// its symbols dropped, so that it is never lost.
VELORA_EXPORT std::optional<std::string> clean_text(std::string_view text, std::string_view text_case = "lower");

// The validator's normalised form passed through normalize_email_alias; nullopt for an address
// the validator refuses, or one whose local part is all alias tag ("+news@x.com").
VELORA_EXPORT std::optional<std::string> validate_and_normalize_email(std::string_view email,
                                                                      bool validate_delivery = false);

// Lower-cases, drops the "+tag" of the local part and, at the webmail domains, its dots.
VELORA_EXPORT std::string normalize_email_alias(std::string_view email);

// Finds the leftmost phone-like run (an optional "+", a digit, at least seven digits, blanks,
// hyphens, parentheses, dots or slashes, and a closing digit) in the trimmed text, a whole number
// written with a fraction of zeros ("2125550123.0") read without it. Its E.164 form when
// libphonenumber holds the run valid; nullopt for everything else, text without such a run ("N/A",
// "0", "911", "1234567", "+1") included, since strangers who write the same placeholder would
// otherwise share a phone.
VELORA_EXPORT std::optional<std::string> clean_phone_number(std::string_view phone_num,
                                                            std::string_view region_code = DEFAULT_REGION_CODE);

}  // namespace velora::id_linker
