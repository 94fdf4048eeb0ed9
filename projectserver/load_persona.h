// How a tvx-load client behaves: the volunteers' machines a project server
// must cope with. Each keeps the user ID it was issued for the whole run.
//
//   honest   returns "computed " and the unit's payload, the result every
//            honest host agrees on, padded to the result size
//   random   returns random bytes
//   silent   takes a unit now and then and never returns it
//   flaky    honest, but loses three units in ten
//   collude  two hosts (machines 1 and 2) of one user returning the same
//            wrong result, "colluded " and the payload
//   reorder  honest, holding two units and returning the newer first
//   hoard    a script taking all it can: asks for work as fast as it is
//            answered, each time once with a random user ID never issued
//            and once with its own, and keeps every unit
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

enum class Persona : uint8_t { Honest, Random, Silent, Flaky, Collude, Reorder, Hoard };
inline constexpr int kPersonaCount = 7;

const char* PersonaName(Persona persona);

// Parses "honest=90,random=10,collude=2" into one persona a client, in that
// order; "" or what is wrong. Colluders come in pairs.
std::string ParsePersonas(const std::string& text, std::vector<Persona>* clients);

// The result the persona returns for payload (without its ticket), at
// least size bytes for the honest ones.
std::string PersonaResult(Persona persona, std::string_view payload, size_t size,
                          std::mt19937_64& random);

// Whether an honest persona's result is one all honest hosts agree on,
// so that its acceptance may be checked against the store.
bool PersonaIsHonest(Persona persona);
