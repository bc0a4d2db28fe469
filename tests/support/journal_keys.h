#pragma once

// The keys the journal index should file a record's line under, worked out
// from the decoded record: what keysOfLine, which reads the line's text
// without decoding it, must agree with for every line that decodes.

#include <variant>

#include "journal/index.h"
#include "journal/record.h"

namespace zarn::testing {

inline lineKeys keysOfRecord(const journalRecord& record) {
  lineKeys keys;
  keys.isRecord = true;
  if (const auto* file = std::get_if<fileRecord>(&record)) {
    if (file->action != fileAction::failed && file->src.identity && file->dst.identity) {
      keys.source = sourceKey(file->src.path, file->src.identity->size, file->src.identity->mtime);
      keys.size = static_cast<std::uint64_t>(file->dst.identity->size);
    }
  } else if (const auto* hash = std::get_if<hashRecord>(&record)) {
    if (hash->dst.identity) {
      keys.identity = identityKey(*hash->dst.identity);
    }
  } else if (const auto* plan = std::get_if<planRecord>(&record)) {
    for (const plannedMember& member : plan->members) {
      if (member.src.identity) {
        keys.planned.push_back(
            sourceKey(member.src.path, member.src.identity->size, member.src.identity->mtime));
      }
    }
  }
  return keys;
}

}  // namespace zarn::testing
