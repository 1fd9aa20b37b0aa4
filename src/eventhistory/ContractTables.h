#pragma once
// The event-history contract's literal lists become its sets here, for the
// files that hold the lists.

#include <cstddef>
#include <iterator>
#include <string_view>

#include "eventhistory/EventHistoryContract.h"

namespace rz::contract_tables {

template <std::size_t N>
EventHistoryContract::TextSet setOf(const std::string_view (&list)[N]) {
  return EventHistoryContract::TextSet(std::begin(list), std::end(list));
}

}  // namespace rz::contract_tables
