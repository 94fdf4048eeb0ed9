/*
 * Converts between persona names and the Persona enum by position in kNames, parses the NAME=COUNT
 * list into one entry per client, and builds each persona's result bytes. Both the parser and
 * PersonaName rely on kNames following the enum's order.
 */
#include "projectserver/load_persona.h"

#include <algorithm>

namespace {

// Must stay in the Persona enum's order: PersonaName indexes it by the enum value, and
// ParsePersonas turns a position back into a Persona.
constexpr const char* kNames[kPersonaCount] = {"honest",  "random",  "silent", "flaky",
                                               "collude", "reorder", "hoard"};

}  // namespace

const char* PersonaName(Persona persona) {
  return kNames[static_cast<int>(persona)];
}

bool PersonaIsHonest(Persona persona) {
  // Flaky and Reorder return the honest result whenever they return anything at all.
  return persona == Persona::Honest || persona == Persona::Flaky ||
         persona == Persona::Reorder;
}

std::string ParsePersonas(const std::string& text, std::vector<Persona>* clients) {
  clients->clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t comma = text.find(',', at);
    // The last item runs to the end of the text. A single trailing comma ends the loop, but a
    // doubled comma yields an empty item, which has no '=' and is rejected.
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(at, comma - at);
    at = comma + 1;
    const size_t equals = item.find('=');
    const std::string name = item.substr(0, equals);
    const auto found = std::find(std::begin(kNames), std::end(kNames), name);
    if (equals == std::string::npos || found == std::end(kNames))
      return "not NAME=COUNT with a persona's name: " + item;
    const std::string count = item.substr(equals + 1);
    // At most five digits, so stoi cannot overflow. A count of 0 is accepted and adds nothing.
    if (count.empty() || count.size() > 5 ||
        count.find_first_not_of("0123456789") != std::string::npos) {
      return "not a count: " + item;
    }
    const int n = std::stoi(count);
    const auto persona = static_cast<Persona>(found - std::begin(kNames));
    // Checked per item, so "collude=1,collude=1" is rejected even though its total is even.
    if (persona == Persona::Collude && n % 2 != 0) return "colluders come in pairs";
    clients->insert(clients->end(), static_cast<size_t>(n), persona);
  }
  // Also reached when every count is 0.
  if (clients->empty()) return "no clients";
  return "";
}

std::string PersonaResult(Persona persona, std::string_view payload, size_t size,
                          std::mt19937_64& random) {
  std::string result;
  if (persona == Persona::Random) {
    result.resize(size);
    for (char& c : result) c = static_cast<char>(random());
    return result;
  }
  result = (persona == Persona::Collude ? "colluded " : "computed ") + std::string(payload);
  // Pads with '.' up to size. A longer result is kept whole and never cut.
  if (result.size() < size) result.resize(size, '.');
  return result;
}
