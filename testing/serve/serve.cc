// usage: orvane_test_keyserver HOST [ARGUMENT...]
//
// Starts a key server that knows one user, alice, and runs HOST with ARGUMENTs followed by the
// server's address, alice's user id and access token, and a file that holds the root certificate of
// the server's signing keys. It stands in for the host's network: the host writes each HTTP request
// on its standard output, one line of the standard Base64 of an orvane_web_service.HTTPRequest, and
// reads the answer from its standard input, one line of the Base64 of an HTTPResponse. Exits as
// the host does.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/proto_util.h"
#include "proto/orvane_web_service/web_service.pb.h"
#include "testing/keyserver/key_server.h"

namespace orvane::test {
namespace {

namespace ws = orvane_web_service;

// The server's answer to one line of the host, as a line.
std::string Serve(KeyServer& server, const std::string& line) {
  ws::Request request;
  ParseProtoOrThrow(base64::decode_standard_strict(line), request.mutable_http_request());
  ws::HTTPResponse answer;
  if (const auto response =
          server.HandleWebRequest(base64::encode_standard(protoSerializeToString(request)))) {
    answer =
        ParseProtoOrThrow<ws::Response>(base64::decode_standard_strict(*response)).http_response();
  } else {
    answer.set_error("the server did not answer");
  }
  return base64::encode_standard(protoSerializeToString(answer));
}

int Run(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: orvane_test_keyserver HOST [ARGUMENT...]\n";
    return 2;
  }
  KeyServer server;
  const UserID alice("alice");
  const std::string token =
      server.AddUser({.uid = alice, .email = "alice@example.com", .account_id = "example"});
  char roots[] = "/tmp/orvane_roots_XXXXXX";
  const int roots_fd = mkstemp(roots);
  if (roots_fd < 0) return 2;
  close(roots_fd);
  std::ofstream(roots) << server.Identity().RootPEM();

  int to_host[2];
  int from_host[2];
  if (pipe(to_host) != 0 || pipe(from_host) != 0) return 2;
  const pid_t host = fork();
  if (host == 0) {
    dup2(to_host[0], STDIN_FILENO);
    dup2(from_host[1], STDOUT_FILENO);
    for (const int fd : {to_host[0], to_host[1], from_host[0], from_host[1]}) close(fd);
    std::vector<std::string> arguments(argv + 1, argv + argc);
    for (const std::string& added : {server.Address(), alice.str(), token, std::string(roots)}) {
      arguments.push_back(added);
    }
    std::vector<char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (std::string& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    execv(pointers[0], pointers.data());
    std::perror(pointers[0]);
    _exit(127);
  }
  close(to_host[0]);
  close(from_host[1]);

  FILE* const requests = fdopen(from_host[0], "r");
  FILE* const answers = fdopen(to_host[1], "w");
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, requests)) > 0) {
    const std::string request(line, line[length - 1] == '\n' ? length - 1 : length);
    std::string answer;
    try {
      answer = Serve(server, request);
    } catch (const std::exception& error) {
      std::cerr << "orvane_test_keyserver: " << error.what() << "\n";
      ws::HTTPResponse failed;
      failed.set_error(error.what());
      answer = base64::encode_standard(protoSerializeToString(failed));
    }
    std::fputs((answer + "\n").c_str(), answers);
    std::fflush(answers);
  }
  std::free(line);
  std::fclose(answers);
  std::fclose(requests);
  std::remove(roots);

  int status = 0;
  if (waitpid(host, &status, 0) != host) return 2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace
}  // namespace orvane::test

int main(int argc, char** argv) { return orvane::test::Run(argc, argv); }
