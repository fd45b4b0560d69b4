/*
 * Pins the SQL text that ProfileBindingSQLBuilder returns by comparing strings; no statement here
 * is executed, so a match says nothing about whether the SQL runs. One test walks a table of
 * cases, each pairing a builder call with a raw-string expectation whose table placeholder is
 * filled in just before the comparison. The other test flips the split and merge flags on a live
 * builder and checks that the next calls follow them. Equality is exact, so a changed space, line
 * break, alias or semicolon in a builder needs the same change in its expected text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velora/id_linker/constants.hpp"
#include "velora/id_linker/profile_binding_sql.hpp"

namespace velora::id_linker {
namespace {

// The statements are the contract: the exact text of every builder, with {t} standing for the
// person table's name.
std::string with_person_table(std::string text) {
  // Each occurrence of this token in an expected text is replaced, so the three characters can't
  // be used there for anything else.
  const std::string placeholder = "{t}";
  // The search resumes at the spot just replaced, so the inserted name is scanned as well. The
  // loop ends because each pass removes one placeholder, which holds as long as the table name
  // does not contain the token itself. Text without a placeholder, or empty text, gives npos at
  // once and comes back unchanged.
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at)) {
    // In "UPDATE {t}" the token is found at index 7, and the three characters there give way to
    // the table name, whatever its length. The position is an index rather than an iterator, so it
    // stays usable when the string reallocates. The text was taken by value, so the caller's
    // template keeps its placeholders.
    text.replace(at, placeholder.size(), constants::PERSON_TABLE_NAME);
  }
  return text;
}

// One builder call and the text it must give. The cases fill this aggregate by position, and since
// both texts are strings, swapping them would still compile: the placeholders would then be
// expanded in the builder's output instead of in the expectation.
struct GoldenCase {
  const char* label;
  // Held by value because the builders in the table are temporaries, gone before the comparison
  // loop runs. All the builder calls are made while the table is being filled, so an exception
  // from one ends the test before a single comparison.
  std::string actual;
  // Still in template form, with the placeholder unexpanded. Writing the table's real name here
  // would also match, but only until the constant changes.
  std::string expected;
};

// The expected texts start directly after the opening parenthesis of the raw string and end
// directly before the closing one. A line break added at either end for looks becomes part of the
// text and fails the comparison.
TEST(ProfileBindingSQL, EveryStatementMatchesItsGoldenText) {
  // The first constructor argument turns splits on, the second merges. The cases are in dependency
  // order: a temp table that one statement reads is created by an earlier case, apart from the
  // splits, merges and assigns inputs with _df_ in their names. For example modified_clusters
  // feeds resolved_clusters, which feeds final_profile_state, which feeds the profile update.
  // Renaming a table or column in one statement therefore means changing the builders and
  // expectations of the later ones that read it.
  const std::vector<GoldenCase> cases = {
      {"split detection, clusters holding a split record", ProfileBindingSQLBuilder(true, false).build_split_detection_queries().first,
       R"sql(CREATE TEMP TABLE IF NOT EXISTS clusters_with_splits AS
SELECT DISTINCT p.cluster_id
FROM {t} p
INNER JOIN splits_df_for_cluster_detection s
    ON p.source_id = s.source_id
    AND p.source_dataset = s.source_dataset;)sql"},
      {"split detection, clusters with several profiles", ProfileBindingSQLBuilder(true, false).build_split_detection_queries().second,
       R"sql(CREATE TEMP TABLE IF NOT EXISTS split_affected_clusters AS
SELECT
    cluster_id,
    COUNT(DISTINCT profile_id) as num_profiles
FROM {t}
WHERE profile_id IS NOT NULL
GROUP BY cluster_id
HAVING COUNT(DISTINCT profile_id) > 1;)sql"},
      {"modified clusters", ProfileBindingSQLBuilder().build_modified_clusters_query(),
       R"sql(CREATE TEMP TABLE modified_clusters AS
SELECT cluster_id
FROM {t}
GROUP BY cluster_id
HAVING COUNT(CASE WHEN profile_id IS NOT NULL THEN 1 END) > 0
    AND COUNT(CASE WHEN profile_id IS NULL THEN 1 END) > 0;)sql"},
      {"modified clusters without split clusters", ProfileBindingSQLBuilder(true, false).build_modified_clusters_query(true),
       R"sql(CREATE TEMP TABLE modified_clusters AS
SELECT cluster_id
FROM {t}
GROUP BY cluster_id
HAVING COUNT(CASE WHEN profile_id IS NOT NULL THEN 1 END) > 0
    AND COUNT(CASE WHEN profile_id IS NULL THEN 1 END) > 0
    AND cluster_id NOT IN (SELECT DISTINCT cluster_id FROM clusters_with_splits);)sql"},
      {"merge tracking", ProfileBindingSQLBuilder(false, true).build_merge_tracking_query(),
       R"sql(CREATE TEMP TABLE IF NOT EXISTS merge_modified_clusters AS
SELECT DISTINCT
    p.cluster_id,
    MAX(CAST(m.timestamp AS TIMESTAMP WITH TIME ZONE)) as merge_timestamp
FROM {t} p
INNER JOIN merges_df_for_modified m
    ON p.source_id = m.source_id
    AND p.source_dataset = m.source_dataset
GROUP BY p.cluster_id;)sql"},
      {"split record timestamps", ProfileBindingSQLBuilder(true, false).build_split_timestamp_queries().first,
       R"sql(CREATE TEMP TABLE IF NOT EXISTS split_record_timestamps AS
SELECT
    p.cluster_id,
    p.source_id,
    p.source_dataset,
    p.profile_id as split_profile_id,
    CAST(s.timestamp AS TIMESTAMP WITH TIME ZONE) as split_timestamp
FROM {t} p
INNER JOIN splits_df_for_timestamps s
    ON p.source_id = s.source_id
    AND p.source_dataset = s.source_dataset;)sql"},
      {"split source profiles", ProfileBindingSQLBuilder(true, false).build_split_timestamp_queries().second,
       R"sql(CREATE TEMP TABLE IF NOT EXISTS split_source_profiles AS
WITH cluster_split_timestamps AS (
    SELECT cluster_id, MAX(split_timestamp) as split_timestamp
    FROM split_record_timestamps
    GROUP BY cluster_id
)
SELECT
    p.profile_id,
    MAX(cst.split_timestamp) as split_timestamp
FROM {t} p
INNER JOIN cluster_split_timestamps cst ON p.cluster_id = cst.cluster_id
WHERE p.profile_id IS NOT NULL
AND p.profile_id NOT IN (SELECT DISTINCT split_profile_id FROM split_record_timestamps)
GROUP BY p.profile_id;)sql"},
      {"resolved clusters", ProfileBindingSQLBuilder().build_resolved_clusters_query(),
       R"sql(CREATE TEMP TABLE resolved_clusters AS
WITH cluster_identity AS (
    SELECT DISTINCT
        cluster_id,
        FIRST_VALUE(profile_id) OVER (
            PARTITION BY cluster_id
            ORDER BY CASE WHEN profile_id IS NOT NULL THEN 0 ELSE 1 END, created_date ASC NULLS LAST, profile_id ASC
        ) as canonical_profile_id,
        MIN(created_date) OVER (PARTITION BY cluster_id) as canonical_created_date
    FROM {t}
)
SELECT
    ci.cluster_id,
    COALESCE(ci.canonical_profile_id, uuidv7()::VARCHAR) as final_profile_id,
    COALESCE(ci.canonical_created_date, now()) as final_created_date,
    CASE
        WHEN ci.cluster_id IN (SELECT cluster_id FROM modified_clusters) THEN now()
        ELSE NULL
    END as modified_date_tag
FROM cluster_identity ci;)sql"},
      {"resolved clusters with merges", ProfileBindingSQLBuilder(false, true).build_resolved_clusters_query(),
       R"sql(CREATE TEMP TABLE resolved_clusters AS
WITH cluster_identity AS (
    SELECT DISTINCT
        p.cluster_id,
        FIRST_VALUE(p.profile_id) OVER (
            PARTITION BY p.cluster_id
            ORDER BY CASE WHEN p.profile_id IS NOT NULL THEN 0 ELSE 1 END, CASE WHEN m.source_id IS NOT NULL THEN 0 ELSE 1 END, p.created_date ASC NULLS LAST, p.profile_id ASC
        ) as canonical_profile_id,
        MIN(p.created_date) OVER (PARTITION BY p.cluster_id) as canonical_created_date
    FROM {t} p
    LEFT JOIN (SELECT DISTINCT source_id, source_dataset FROM merges_df_for_modified) m
        ON p.source_id = m.source_id
        AND p.source_dataset = m.source_dataset
)
SELECT
    ci.cluster_id,
    COALESCE(ci.canonical_profile_id, uuidv7()::VARCHAR) as final_profile_id,
    COALESCE(ci.canonical_created_date, now()) as final_created_date,
    CASE
        WHEN ci.cluster_id IN (SELECT cluster_id FROM modified_clusters) THEN now()
        WHEN mmc.merge_timestamp IS NOT NULL THEN CAST(mmc.merge_timestamp AS TIMESTAMP WITH TIME ZONE)
        ELSE CAST(NULL AS TIMESTAMP WITH TIME ZONE)
    END as modified_date_tag
FROM cluster_identity ci
LEFT JOIN merge_modified_clusters mmc ON ci.cluster_id = mmc.cluster_id;)sql"},
      {"final profile state", ProfileBindingSQLBuilder().build_final_profile_state_query(),
       R"sql(CREATE TEMP TABLE final_profile_state AS
WITH new_modifications AS (
    SELECT
        final_profile_id,
        MAX(modified_date_tag) as new_modified_date
    FROM resolved_clusters
    GROUP BY final_profile_id
),
existing_modifications AS (
    SELECT
        profile_id,
        MAX(modified_date) as existing_modified_date
    FROM {t}
    WHERE profile_id IS NOT NULL
    GROUP BY profile_id
)
SELECT
    nm.final_profile_id,
    GREATEST(nm.new_modified_date, em.existing_modified_date) as final_modified_date
FROM new_modifications nm
LEFT JOIN existing_modifications em ON nm.final_profile_id = em.profile_id;)sql"},
      {"final profile state with splits", ProfileBindingSQLBuilder(true, false).build_final_profile_state_query(),
       R"sql(CREATE TEMP TABLE final_profile_state AS
WITH new_modifications AS (
    SELECT
        final_profile_id,
        MAX(modified_date_tag) as new_modified_date
    FROM resolved_clusters
    GROUP BY final_profile_id
),
existing_modifications AS (
    SELECT
        profile_id,
        MAX(modified_date) as existing_modified_date
    FROM {t}
    WHERE profile_id IS NOT NULL
    GROUP BY profile_id
),
stated_profiles AS (
    SELECT final_profile_id, new_modified_date FROM new_modifications
    UNION ALL
    SELECT ssp.profile_id, CAST(NULL AS TIMESTAMP WITH TIME ZONE) FROM split_source_profiles ssp
    ANTI JOIN new_modifications nm ON ssp.profile_id = nm.final_profile_id
)
SELECT
    nm.final_profile_id,
    CASE
        WHEN ssp.split_timestamp IS NOT NULL AND nm.final_profile_id IN (
            SELECT profile_id FROM {t} WHERE cluster_id IN (SELECT cluster_id FROM modified_clusters)
        ) THEN now()
        WHEN ssp.split_timestamp IS NOT NULL THEN CAST(ssp.split_timestamp AS TIMESTAMP WITH TIME ZONE)
        ELSE GREATEST(nm.new_modified_date, em.existing_modified_date)
    END as final_modified_date
FROM stated_profiles nm
LEFT JOIN existing_modifications em ON nm.final_profile_id = em.profile_id
LEFT JOIN split_source_profiles ssp ON nm.final_profile_id = ssp.profile_id;)sql"},
      {"profile update", ProfileBindingSQLBuilder().build_profile_update_query(),
       R"sql(UPDATE {t}
SET
    profile_id = rc.final_profile_id,
    created_date = COALESCE(
        {t}.created_date,
        COALESCE(fps.final_modified_date, now())
    ),
    modified_date = fps.final_modified_date
FROM resolved_clusters rc
JOIN final_profile_state fps ON rc.final_profile_id = fps.final_profile_id
WHERE {t}.cluster_id = rc.cluster_id;)sql"},
      {"profile update with splits", ProfileBindingSQLBuilder(true, false).build_profile_update_query(),
       R"sql(CREATE TEMP TABLE update_values AS
WITH split_clusters_with_new_records AS (
    SELECT DISTINCT cluster_id
    FROM {t}
    WHERE profile_id IS NULL
    AND cluster_id IN (SELECT cluster_id FROM split_record_timestamps)
)
SELECT
    p.source_id,
    p.source_dataset,
    p.cluster_id,
    CASE
        WHEN p.profile_id IS NOT NULL THEN p.profile_id
        WHEN p.profile_id IS NULL AND sac.cluster_id IS NOT NULL THEN uuidv7()::VARCHAR
        ELSE rc.final_profile_id
    END as final_profile_id,
    CASE
        WHEN srt.split_timestamp IS NOT NULL THEN COALESCE(
            p.created_date,
            CASE
                WHEN scn.cluster_id IS NOT NULL THEN now()
                ELSE CAST(srt.split_timestamp AS TIMESTAMP WITH TIME ZONE)
            END
        )
        WHEN p.profile_id IS NOT NULL THEN COALESCE(p.created_date, fps.final_modified_date, now())
        ELSE COALESCE(fps.final_modified_date, now())
    END as final_created_date,
    CASE
        WHEN p.profile_id IS NULL AND sac.cluster_id IS NOT NULL THEN CAST(NULL AS TIMESTAMP WITH TIME ZONE)
        WHEN srt.split_timestamp IS NOT NULL THEN
            CASE
                WHEN scn.cluster_id IS NOT NULL THEN now()
                ELSE CAST(srt.split_timestamp AS TIMESTAMP WITH TIME ZONE)
            END
        WHEN ssp.profile_id IS NOT NULL THEN fps.final_modified_date
        WHEN p.profile_id IS NOT NULL AND p.profile_id != rc.final_profile_id THEN p.modified_date
        ELSE fps.final_modified_date
    END as final_modified_date
FROM {t} p
JOIN resolved_clusters rc ON p.cluster_id = rc.cluster_id
LEFT JOIN final_profile_state fps ON COALESCE(p.profile_id, rc.final_profile_id) = fps.final_profile_id
LEFT JOIN split_affected_clusters sac ON p.cluster_id = sac.cluster_id
LEFT JOIN split_record_timestamps srt
    ON p.source_id = srt.source_id
    AND p.source_dataset = srt.source_dataset
LEFT JOIN split_source_profiles ssp ON p.profile_id = ssp.profile_id
LEFT JOIN split_clusters_with_new_records scn ON p.cluster_id = scn.cluster_id;)sql"},
      {"update values apply", ProfileBindingSQLBuilder(true, false).build_update_values_apply_query(),
       R"sql(UPDATE {t}
SET
    profile_id = uv.final_profile_id,
    created_date = uv.final_created_date,
    modified_date = uv.final_modified_date
FROM update_values uv
WHERE {t}.source_id = uv.source_id
    AND {t}.source_dataset = uv.source_dataset;)sql"},
      {"assign profile info", ProfileBindingSQLBuilder().build_assign_profile_info_query(),
       R"sql(CREATE TEMP TABLE IF NOT EXISTS assign_profile_info AS
SELECT
    a.source_id,
    a.source_dataset,
    a.forced_profile_id,
    a.timestamp as assign_timestamp,
    p.created_date as record_original_created_date,
    p.cluster_id as source_cluster_id,
    p.profile_id as source_profile_id
FROM assigns_df_for_final_update a
JOIN {t} p
    ON p.source_id = a.source_id
    AND p.source_dataset = a.source_dataset;)sql"},
      {"assign cluster impact", ProfileBindingSQLBuilder().build_assign_cluster_impact_query(),
       R"sql(CREATE TEMP TABLE IF NOT EXISTS assign_cluster_impact AS
WITH assign_details AS (
    SELECT
        api.source_cluster_id,
        api.source_profile_id,
        api.forced_profile_id,
        api.assign_timestamp,
        MAX(p.modified_date) as existing_dest_modified_date
    FROM assign_profile_info api
    LEFT JOIN {t} p
        ON p.profile_id = api.forced_profile_id
    GROUP BY api.source_cluster_id, api.source_profile_id, api.forced_profile_id, api.assign_timestamp
)
SELECT
    ad.source_cluster_id,
    ad.source_profile_id,
    ad.forced_profile_id,
    ad.assign_timestamp,
    ad.existing_dest_modified_date,
    CASE
        WHEN ad.source_cluster_id IN (SELECT cluster_id FROM modified_clusters) THEN now()
        ELSE GREATEST(
            CAST(ad.assign_timestamp AS TIMESTAMP WITH TIME ZONE),
            COALESCE(ad.existing_dest_modified_date, CAST(ad.assign_timestamp AS TIMESTAMP WITH TIME ZONE))
        )
    END as final_modified_date
FROM assign_details ad;)sql"},
      {"assign update", ProfileBindingSQLBuilder().build_assign_update_query(),
       R"sql(UPDATE {t}
SET
    profile_id = moved.forced_profile_id,
    created_date = moved.record_original_created_date,
    modified_date = moved.final_modified_date
FROM (
    SELECT
        api.source_id,
        api.source_dataset,
        api.forced_profile_id,
        api.record_original_created_date,
        MAX(aci.final_modified_date) as final_modified_date
    FROM assign_profile_info api
    JOIN assign_cluster_impact aci
        ON api.source_cluster_id = aci.source_cluster_id
        AND api.source_profile_id = aci.source_profile_id
        AND api.forced_profile_id = aci.forced_profile_id
    GROUP BY api.source_id, api.source_dataset, api.forced_profile_id, api.record_original_created_date
) moved
WHERE {t}.source_id = moved.source_id
    AND {t}.source_dataset = moved.source_dataset;)sql"},
      {"assign cluster members update", ProfileBindingSQLBuilder().build_assign_cluster_members_update_query(),
       R"sql(UPDATE {t}
SET modified_date = (
    SELECT MAX(aci.final_modified_date)
    FROM assign_cluster_impact aci
    WHERE {t}.cluster_id = aci.source_cluster_id
        OR {t}.profile_id = aci.forced_profile_id
)
WHERE (
    {t}.cluster_id IN (SELECT source_cluster_id FROM assign_cluster_impact)
    OR {t}.profile_id IN (SELECT forced_profile_id FROM assign_cluster_impact)
)
AND ({t}.source_id, {t}.source_dataset) NOT IN (
    SELECT (source_id, source_dataset) FROM assign_profile_info
);)sql"},
  };
  for (const auto& golden : cases) {
    // A non-fatal check, so one mismatch doesn't hide those after it, and the label tells which
    // case failed. Only the expectation goes through the replacement; the builder's text is
    // compared as returned, so a placeholder left in it would be a mismatch.
    EXPECT_EQ(golden.actual, with_person_table(golden.expected)) << golden.label;
  }
}

// Uses one builder object before and after its flags change. A builder that fixed its text at
// construction, or kept the first result for later calls, would fail here although it could pass
// the golden cases, which set the flags through the constructor.
TEST(ProfileBindingSQL, FlagsAreReadAtEachCall) {
  ProfileBindingSQLBuilder builder;
  // The plain texts are saved before the flags change, since the later checks need them as the
  // baseline.
  const std::string plain_state = builder.build_final_profile_state_query();
  // Without splits this is a single UPDATE of the person table that gives each row of a cluster
  // the cluster's resolved profile.
  const std::string plain_update = builder.build_profile_update_query();
  // Without merges the canonical profile of a cluster comes from a row that has one, the oldest
  // created_date first, then the smallest profile_id. A cluster with no profile at all gets a new
  // uuidv7.
  const std::string plain_resolved = builder.build_resolved_clusters_query();

  // Both flags go on together, yet each statement below is compared with a builder that has just
  // one of them. That also proves that the flag a statement doesn't depend on leaves its text
  // alone.
  builder.has_splits = true;
  builder.has_merges = true;
  // The split variant adds profiles from split_source_profiles that no resolved cluster carries.
  // Its anti join keeps out those already listed, so a profile isn't stated twice.
  EXPECT_EQ(builder.build_final_profile_state_query(), ProfileBindingSQLBuilder(true, false).build_final_profile_state_query());
  // With splits the query changes kind: it fills update_values and leaves the person table
  // untouched until the text of build_update_values_apply_query is run. Rows that have a profile
  // keep it. In a cluster holding P1, P2 and a record without a profile, num_profiles is 2, so
  // that record gets a fresh uuidv7; with P1 alone it would take P1.
  EXPECT_EQ(builder.build_profile_update_query(), ProfileBindingSQLBuilder(true, false).build_profile_update_query());
  // Merges put merged records ahead of age when the canonical profile is chosen. Take a cluster
  // with profile B from January, not merged, and profile A from February, merged: the plain text
  // picks B, this one picks A, while the canonical created date is January's in both.
  EXPECT_EQ(builder.build_resolved_clusters_query(), ProfileBindingSQLBuilder(false, true).build_resolved_clusters_query());
  // The equalities above compare two builders with each other, so they would also hold if the
  // flags had no effect at all. These inequalities rule that out.
  EXPECT_NE(builder.build_final_profile_state_query(), plain_state);
  EXPECT_NE(builder.build_profile_update_query(), plain_update);
  EXPECT_NE(builder.build_resolved_clusters_query(), plain_resolved);

  // The merge flag alone does not touch the statements that only splits vary.
  EXPECT_EQ(ProfileBindingSQLBuilder(false, true).build_final_profile_state_query(), plain_state);
  // Merges reach both statements through the data in resolved_clusters, its chosen profile and its
  // modified_date_tag, so their text need not vary. With merges alone the update therefore stays a
  // direct UPDATE, with no update_values table to apply.
  EXPECT_EQ(ProfileBindingSQLBuilder(false, true).build_profile_update_query(), plain_update);
}

}  // namespace
}  // namespace velora::id_linker
