// What the SMTP benchmarks against Postfix share: running programs without a shell, reading a
// file, the medians of the rounds, and a private Postfix instance under a directory of the run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/helpers/peer.h"

using BenchClock = std::chrono::steady_clock;

double BenchSecondsSince(BenchClock::time_point t);
// Programs are started with SpawnToLog (tests/helpers/peer.h). The exit code of a started
// program (128 + the signal when killed), -1 when it could not be waited for.
int BenchWait(pid_t pid);
// SpawnToLog, then BenchWait.
int BenchRun(const std::vector<std::string>& argv, const std::string& log);
std::string BenchReadFile(const std::string& path);
double BenchMedian(std::vector<double> v);
// The directory of the running program (where the servers' programs are built).
std::string BenchProgramDir();

// A Postfix of its own: configuration, queue and data directories under root + "/postfix",
// smtpd on 127.0.0.1:port, the stock unix services (none chrooted), every message put on hold
// as it comes in unless `hold` was cleared before the start (then mail leaves at once).
struct BenchPostfix {
  std::string dir;
  std::string conf;
  int port = 0;
  bool running = false;
  bool hold = true;
};
// `main_cf` is added to the common main.cf (relay domains and the like).
bool BenchPostfixStart(BenchPostfix& p, const std::string& root, int port,
                       const std::string& main_cf, std::string* why);
void BenchPostfixStop(BenchPostfix& p);

// An EHLO client as real MTAs send: `sessions` threads, one message of `size` bytes per
// connection (EHLO, MAIL, RCPT, DATA, QUIT, each reply read before the next command), until
// `messages` were sent or `limit` seconds passed. The messages acknowledged with 250.
long BenchEhloSource(int port, int sessions, long messages, long size, double limit);

// Messages of the outbound queue DATA/smtpobwq.qdb with status 3 (delivered, read from the
// summary item), -1 when the queue cannot be read.
long BenchOutboundDelivered(const std::string& data);
// The messages of a work-queue database by their status (WQMsgStatus read from the summary);
// empty when the database cannot be read.
std::map<int, long> BenchQueueStatusCounts(const std::string& path);
