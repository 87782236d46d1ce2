/*
 * Pins the tables that tie each model repository to its hub path, its cache folder and the files a
 * download has to deliver. The first two tests walk Repo::allCases() and the lookup by raw value,
 * the third checks the required set for a repository and an optional variant, and the last
 * compares single names and the speech synthesis variants. The strings are written out here rather
 * than built from the constants under test, so a changed constant shows up as a failure. A changed
 * folder name would also make existing caches go unfound.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "speech/Shared/ModelNames.h"
#include "speech/Shared/Repo.h"

namespace tessaphon {
namespace {

using Set = std::set<std::string>;

// The rows follow the order of Repo::allCases(), because the loop pairs the two by index. A
// repository added to the list needs its row at the same position.
TEST(CatalogueTest, RepositoryTableInDeclarationOrder) {
  struct Row {
    Repo repo;
    const char* rawValue;
    const char* name;
    const char* remotePath;
    // Set for the two end-of-utterance rows only. Their raw value is the remote path, a slash and
    // this part, so "160ms" and "320ms" share one remote repository.
    std::optional<std::string> subPath;
    // The local folder can't be derived from the name in general: kokoro-82m-coreml is stored as
    // "kokoro", and the end-of-utterance models go below "parakeet-eou-streaming".
    const char* folderName;
  };
  const Row rows[] = {
      {Repo::vad, "Kelvarro/silero-vad-coreml", "silero-vad-coreml", "Kelvarro/silero-vad-coreml",
       std::nullopt, "silero-vad-coreml"},
      {Repo::parakeet, "Kelvarro/parakeet-tdt-0.6b-v3-coreml", "parakeet-tdt-0.6b-v3-coreml",
       "Kelvarro/parakeet-tdt-0.6b-v3-coreml", std::nullopt, "parakeet-tdt-0.6b-v3-coreml"},
      {Repo::parakeetV2, "Kelvarro/parakeet-tdt-0.6b-v2-coreml", "parakeet-tdt-0.6b-v2-coreml",
       "Kelvarro/parakeet-tdt-0.6b-v2-coreml", std::nullopt, "parakeet-tdt-0.6b-v2-coreml"},
      {Repo::parakeetEou160, "Kelvarro/parakeet-realtime-eou-120m-coreml/160ms",
       "parakeet-realtime-eou-120m-coreml/160ms", "Kelvarro/parakeet-realtime-eou-120m-coreml",
       "160ms", "parakeet-eou-streaming/160ms"},
      {Repo::parakeetEou320, "Kelvarro/parakeet-realtime-eou-120m-coreml/320ms",
       "parakeet-realtime-eou-120m-coreml/320ms", "Kelvarro/parakeet-realtime-eou-120m-coreml",
       "320ms", "parakeet-eou-streaming/320ms"},
      {Repo::diarizer, "Kelvarro/speaker-diarization-coreml", "speaker-diarization-coreml",
       "Kelvarro/speaker-diarization-coreml", std::nullopt, "speaker-diarization-coreml"},
      {Repo::kokoro, "Kelvarro/kokoro-82m-coreml", "kokoro-82m-coreml",
       "Kelvarro/kokoro-82m-coreml", std::nullopt, "kokoro"},
  };
  // An assertion that ends the test, since the loop indexes allCases() with the row count and
  // would read past a shorter list.
  ASSERT_EQ(Repo::allCases().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const Repo repo = Repo::allCases()[i];
    EXPECT_EQ(repo, row.repo) << i;
    EXPECT_EQ(repo.rawValue(), row.rawValue);
    EXPECT_EQ(repo.name(), row.name);
    EXPECT_EQ(repo.remotePath(), row.remotePath);
    EXPECT_EQ(repo.subPath(), row.subPath);
    EXPECT_EQ(repo.folderName(), row.folderName);
    EXPECT_EQ(Repo::fromRawValue(row.rawValue), row.repo);
  }
  // Building the set uses both the hash and the equality of Repo. Two repositories that compared
  // equal would merge and leave fewer than seven.
  std::unordered_set<Repo> distinct(Repo::allCases().begin(), Repo::allCases().end());
  EXPECT_EQ(distinct.size(), 7u);
}

TEST(CatalogueTest, RawValueLookupIsExact) {
  EXPECT_EQ(Repo::fromRawValue("Kelvarro/parakeet-tdt-0.6b-v3-coreml"), Repo::parakeet);
  // Near misses that must find nothing: changed letter case, a name without its owner, a trailing
  // slash, and the end-of-utterance repository without the sub-path that tells its two entries
  // apart.
  for (const char* text :
       {"kelvarro/parakeet-tdt-0.6b-v3-coreml", "Kelvarro/Parakeet-tdt-0.6b-v3-coreml",
        "silero-vad-coreml", "Kelvarro/silero-vad-coreml/", "",
        "Kelvarro/parakeet-realtime-eou-120m-coreml"}) {
    EXPECT_FALSE(Repo::fromRawValue(text)) << text;
  }
}

TEST(CatalogueTest, RequiredSetsPerRepositoryAndVariant) {
  const Set asr{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                "JointDecision.mlmodelc"};
  const Set online{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"};
  const Set offline{"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                    "PldaRho.mlmodelc"};
  const Set eou{"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc",
                "vocab.json"};
  const Set vad{"silero-vad-unified-256ms-v6.0.0.mlmodelc"};
  const Set tts{"kokoro_21_5s.mlmodelc", "kokoro_21_15s.mlmodelc"};
  struct Case {
    Repo repo;
    std::optional<std::string> variant;
    Set expected;
  };
  // The variant changes the outcome for the diarizer alone; the voice activity and batch
  // recognition rows give the same set with "offline". The match is exact, so "Offline" and
  // "offline " with a trailing space fall back to the online set instead of failing.
  const Case cases[] = {
      {Repo::vad, std::nullopt, vad},
      {Repo::vad, "offline", vad},
      {Repo::parakeet, std::nullopt, asr},
      {Repo::parakeetV2, "offline", asr},
      {Repo::parakeetEou160, std::nullopt, eou},
      {Repo::parakeetEou320, std::nullopt, eou},
      {Repo::diarizer, std::nullopt, online},
      {Repo::diarizer, "offline", offline},
      {Repo::diarizer, "Offline", online},
      {Repo::diarizer, "offline ", online},
      {Repo::diarizer, "", online},
      {Repo::kokoro, std::nullopt, tts},
  };
  for (const auto& c : cases) {
    // Both sides are sets, so the order in which the names are declared doesn't matter, but one
    // name too many fails as surely as one too few.
    EXPECT_EQ(ModelNames::getRequiredModelNames(c.repo, c.variant), c.expected)
        << c.repo.rawValue() << " / " << c.variant.value_or("(none)");
  }
  // The batch recogniser's vocabulary is a side file; the end-of-utterance one is required.
  EXPECT_FALSE(ModelNames::ASR::requiredModels().count(ModelNames::ASR::vocabularyFile));
  EXPECT_TRUE(ModelNames::ParakeetEOU::requiredModels().count(ModelNames::ParakeetEOU::vocab));
}

TEST(CatalogueTest, FamilyNamesAndFiles) {
  // The string comparison looks at characters, not at addresses, so two separate constants with
  // equal text pass, as fbankPath and fbankFile must below.
  EXPECT_STREQ(ModelNames::ASR::joint, "JointDecision");
  EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::parakeetV2), "parakeet_vocab.json");
  EXPECT_EQ(ModelNames::ASR::vocabulary(Repo::parakeet), "parakeet_vocab.json");
  EXPECT_STREQ(ModelNames::Diarizer::embedding, "wespeaker_v2");
  EXPECT_STREQ(ModelNames::OfflineDiarizer::fbankPath, ModelNames::OfflineDiarizer::fbankFile);
  EXPECT_STREQ(ModelNames::OfflineDiarizer::pldaRhoPath, "PldaRho.mlmodelc");
  EXPECT_STREQ(ModelNames::VAD::sileroVad, "silero-vad-unified-256ms-v6.0.0");
  EXPECT_STREQ(ModelNames::ParakeetEOU::encoderFile, "streaming_encoder.mlmodelc");

  using ModelNames::TTS::Variant;
  // The five-second variant comes first in the list although the fifteen-second one is the
  // default, so the first element can't stand in for the default.
  EXPECT_EQ(ModelNames::TTS::allVariants[0], Variant::fiveSecond);
  EXPECT_STREQ(ModelNames::TTS::fileName(Variant::fiveSecond), "kokoro_21_5s.mlmodelc");
  EXPECT_EQ(ModelNames::TTS::maxDurationSeconds(Variant::fiveSecond), 5);
  EXPECT_EQ(ModelNames::TTS::maxDurationSeconds(Variant::fifteenSecond), 15);
  EXPECT_EQ(ModelNames::TTS::defaultVariant, Variant::fifteenSecond);
  // Ties the two default constants together: changing the default variant without its bundle would
  // load a model of another length than the one announced.
  EXPECT_EQ(ModelNames::TTS::bundle(ModelNames::TTS::defaultVariant),
            ModelNames::TTS::defaultBundle);
}

}  // namespace
}  // namespace tessaphon
