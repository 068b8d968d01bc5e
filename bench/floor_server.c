/* The floor for start-up: the least a server can do before its first answer. It binds
 * 127.0.0.1:PORT (from "-port PORT"), listens, and answers every request with a bare
 * 200, one connection at a time. Plain C and libc only, so the time from exec to its
 * first answer is the dynamic loader, a bind and an accept: what any server pays. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "-port") == 0) port = atoi(argv[i + 1]);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 64) != 0) return 1;
  static const char answer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 3\r\nConnection: "
      "close\r\n\r\nok\n";
  for (;;) {
    int c = accept(s, NULL, NULL);
    if (c < 0) continue;
    char buf[4096];
    if (read(c, buf, sizeof buf) > 0 && write(c, answer, sizeof answer - 1) < 0) {
      /* the client went away; nothing to do */
    }
    close(c);
  }
}
