/* The raw ping-pong's server: the floor an RPC null call over TCP is
   judged against. Plain C over loopback TCP, default socket settings, a
   thread per connection that reads one message of a fixed size with
   blocking reads and writes it back; port printed as "0 tcp" (no UDP
   side), then serves until killed.
     raw_server [message bytes, 100] */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static size_t g_size = 100;

/* One message read and written back; 0 once the connection has ended. */
static int echoOne(int fd, char *message) {
  for (size_t have = 0; have < g_size;) {
    const ssize_t n = recv(fd, message + have, g_size - have, 0);
    if (n <= 0) return 0;
    have += (size_t)n;
  }
  for (size_t sent = 0; sent < g_size;) {
    const ssize_t n = send(fd, message + sent, g_size - sent, MSG_NOSIGNAL);
    if (n <= 0) return 0;
    sent += (size_t)n;
  }
  return 1;
}

static void *serve(void *argument) {
  const int fd = (int)(long)argument;
  char *message = malloc(g_size);
  while (message != NULL && echoOne(fd, message)) {
  }
  free(message);
  close(fd);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc > 1) g_size = strtoul(argv[1], NULL, 10);
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (g_size == 0 || listener < 0 ||
      bind(listener, (struct sockaddr *)&address, sizeof address) != 0 ||
      listen(listener, SOMAXCONN) != 0 ||
      getsockname(listener, (struct sockaddr *)&address, &length) != 0) {
    perror("raw_server");
    return 1;
  }
  printf("0 %u\n", (unsigned)ntohs(address.sin_port));
  fflush(stdout);
  for (;;) {
    const int fd = accept4(listener, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    pthread_t thread;
    if (pthread_create(&thread, NULL, serve, (void *)(long)fd) != 0) {
      close(fd);
      continue;
    }
    pthread_detach(thread);
  }
}
