#pragma once
// Table and column names of the identity graph, pasted bare into the generated SQL.

namespace velora::id_linker::constants {

inline constexpr const char* SOURCE_ID_COLUMN_NAME = "source_id";
inline constexpr const char* SOURCE_DATASET_COLUMN_NAME = "source_dataset";
inline constexpr const char* PROFILE_ID_COLUMN_NAME = "profile_id";
inline constexpr const char* CREATED_DATE_COLUMN_NAME = "created_date";
inline constexpr const char* MODIFIED_DATE_COLUMN_NAME = "modified_date";
inline constexpr const char* CLUSTER_ID_COLUMN_NAME = "cluster_id";
// The staging table's unique id: "<source_dataset>__<source_id>"; also the linkage engine's record id.
inline constexpr const char* UNIQUE_ID_COLUMN_NAME = "record_uid";
inline constexpr const char* TEMP_TABLE_NAME = "id_linker_staging";
inline constexpr const char* PERSON_TABLE_NAME = "id_linker_person";
// Ground-truth person id that the one-to-one check compares clusters against, when present.
inline constexpr const char* TRUE_UNIQUE_ID_COLUMN_NAME = "true_unique_id";

}  // namespace velora::id_linker::constants
