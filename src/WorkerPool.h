#pragma once

#include "Logger.h"
#include "Utilities.h"

#include <SDL2/SDL.h>
#include <functional>
#include <list>
#include <string>

namespace Kwimbly {

class Status;
class FrameServer;
class WorkerPool;

struct WorkerPoolWorker {
	int num;
	SDL_Thread *thread;
	void *userdata;
	WorkerPool *parent;
};

struct WorkerPoolParameters {
	std::string name;
	double numWorkersPerCPU;
	int numWorkers;
	std::function<void(WorkerPoolWorker *worker, void *userdata)> initializer;
	std::function<void(WorkerPoolWorker *worker, void *userdata)> deinitializer;
	void *userdata;
	std::function<bool(WorkerPoolWorker *worker)> handler;
	// The configuration section that numWorkers and numWorkersPerCPU were read
	// from ("/Kwimbly/FaceDetector"), for the messages that refuse them; empty
	// when the program sets them itself.
	std::string configurationSection;
};

// A named set of SDL threads that all run one handler. A worker calls the
// handler while it reports work, else waits up to a second for a signal.
class WorkerPool {
public:
	WorkerPool(json config, Status *status, FrameServer *frameServer, WorkerPoolParameters *parameters);
	~WorkerPool() noexcept(false);
	void sendWorkerSignal();
	// For a handler that found nothing to do yet but has a deadline of its
	// own: the worker calls it again within this time, signal or not.
	void retryWithin(Uint32 milliseconds);
	void stopWorkerNow();
	// Stops the pool if nothing has (as the destructor does) and waits until
	// every worker has ended: for an owner that must take the pool out of
	// others' reach once no worker can hand it out any more, before freeing it.
	void waitForWorkers();
	// The derived count, set before the first worker starts.
	int getNumWorkers();
	static void frameServerDrainedEvent(void *userdata);
	static int workerLoop(void *data);

private:
	Status *status;
	FrameServer *frameServer;
	// numWorkers is replaced by the derived count.
	WorkerPoolParameters parameters;
	Logger *logger;
	SDL_mutex *myMutex;
	SDL_cond *myCond;
	bool drained;
	bool running;
	// Set by a signal, cleared before each handler call: a signal that comes
	// while every worker is busy is not lost, so nobody sleeps on a queued item.
	bool signalPending;
	// The next wait's limit asked for by the handler; 0 for the usual second.
	Uint32 retryMilliseconds;
	std::list<WorkerPoolWorker *> workers;
};

} // namespace Kwimbly
