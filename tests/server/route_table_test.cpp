/*
 * Checks that the routes the server serves and the rows of the route table in the API reference
 * match both ways. Each route becomes a "METHOD path" key with every path parameter written as {},
 * so differing parameter names still match.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "server/nuvesta_server.h"

namespace nuvesta::distributed::runtime::server {
namespace {

// "GET /state/{}": a route with its path parameters, whatever their names, written alike.
std::string RouteKey(const std::string& method, const std::string& path) {
  // Each brace pair is replaced separately: "/a/{x}/b/{y}" becomes "/a/{}/b/{}".
  static const std::regex parameter(R"(\{[^}]*\})");
  return method + " " + std::regex_replace(path, parameter, "{}");
}

// The rows of the reference's route table: "| `GET` | `/state/{name}` | ...".
std::set<std::string> DocumentedRoutes() {
  // Only rows whose first two cells hold a backquoted listed method and a backquoted path count,
  // so header and separator rows never match.
  static const std::regex row(R"(^\| *`(GET|POST|PUT|DELETE|WS)` *\| *`([^`]+)` *\|)");
  std::set<std::string> routes;
  std::ifstream reference(API_REFERENCE);
  for (std::string line; std::getline(reference, line);) {
    std::smatch match;
    if (std::regex_search(line, match, row)) {
      routes.insert(RouteKey(match[1], match[2]));
    }
  }
  return routes;
}

TEST(RouteTable, TheApiReferenceListsEveryRouteAndNoOther) {
  const std::set<std::string> documented = DocumentedRoutes();
  // A missing file or moved table fails here with one message instead of one failure per served
  // route.
  ASSERT_FALSE(documented.empty()) << "no route table in " << API_REFERENCE;
  std::set<std::string> served;
  for (const ServerRoute& route : NuvestaServer::Routes()) {
    served.insert(RouteKey(route.method, route.path));
  }
  for (const std::string& route : served) {
    EXPECT_TRUE(documented.contains(route)) << route << " is missing from " << API_REFERENCE;
  }
  for (const std::string& route : documented) {
    EXPECT_TRUE(served.contains(route)) << route << " is in " << API_REFERENCE << " but not served";
  }
  // Pins two routes so that the check cannot pass if both sides lose them together.
  EXPECT_TRUE(served.contains("WS /ws/{}"));
  EXPECT_TRUE(served.contains("POST /stream/{}"));
}

}  // namespace
}  // namespace nuvesta::distributed::runtime::server
