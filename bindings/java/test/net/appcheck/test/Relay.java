package net.appcheck.test;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;

// A loopback relay in front of the service: the first connection it accepts is held (read, never answered), every
// later one is passed through to the service. A client pointed at it stalls on its first call and works on the next.
// Every wait is bounded; close() ends them all.
final class Relay implements AutoCloseable {
    private static final int MAX_WAIT_MILLIS = 20000;

    private final ServerSocket listener;
    private final int servicePort;
    private final List<Socket> sockets = new ArrayList<>();
    private final Thread acceptor;
    private volatile boolean closing;
    // One permit per passed connection that its client closed.
    private final Semaphore clientsGone = new Semaphore(0);
    // Counted down when the held connection's first bytes arrive: the client has sent its hello and waits for the
    // server's.
    private final CountDownLatch heldHello = new CountDownLatch(1);

    Relay(int servicePort) throws IOException {
        this.servicePort = servicePort;
        listener = new ServerSocket(0, 16, InetAddress.getLoopbackAddress());
        listener.setSoTimeout(MAX_WAIT_MILLIS);
        acceptor = new Thread(this::acceptAll, "relay");
        acceptor.setDaemon(true);
        acceptor.start();
    }

    int port() {
        return listener.getLocalPort();
    }

    private synchronized void keep(Socket socket) throws IOException {
        if (closing) {
            socket.close();
            return;
        }
        socket.setSoTimeout(MAX_WAIT_MILLIS);
        sockets.add(socket);
    }

    private void acceptAll() {
        boolean first = true;
        while (!closing) {
            try {
                final Socket client = listener.accept();
                keep(client);
                if (first) {
                    first = false;
                    start(() -> drain(client, heldHello));
                    continue;
                }
                final Socket service = new Socket(InetAddress.getLoopbackAddress(), servicePort);
                keep(service);
                start(() -> {
                    pump(client, service);
                    clientsGone.release();
                });
                start(() -> pump(service, client));
            } catch (IOException e) {
                return; // closed, or no connection within the bound
            }
        }
    }

    // Whether the held connection's client sent its first bytes (and now waits for an answer), within millis.
    boolean awaitHeldHello(long millis) throws InterruptedException {
        return heldHello.await(millis, TimeUnit.MILLISECONDS);
    }

    // Whether a client closed a connection that was passed through, within millis.
    boolean awaitClientGone(long millis) throws InterruptedException {
        return clientsGone.tryAcquire(millis, TimeUnit.MILLISECONDS);
    }

    private static void start(Runnable work) {
        final Thread thread = new Thread(work, "relay pump");
        thread.setDaemon(true);
        thread.start();
    }

    private static void drain(Socket socket, CountDownLatch arrived) {
        try (InputStream in = socket.getInputStream()) {
            final byte[] buffer = new byte[4096];
            while (in.read(buffer) >= 0) {
                arrived.countDown(); // held: nothing is ever answered
            }
        } catch (IOException e) {
            // the client left, or the bound passed
        }
    }

    private static void pump(Socket from, Socket to) {
        try {
            final InputStream in = from.getInputStream();
            final OutputStream out = to.getOutputStream();
            final byte[] buffer = new byte[16384];
            int count;
            while ((count = in.read(buffer)) >= 0) out.write(buffer, 0, count);
            to.shutdownOutput();
        } catch (IOException e) {
            // either side went away
        }
    }

    @Override
    public void close() throws IOException {
        synchronized (this) {
            closing = true;
            for (Socket socket : sockets) socket.close();
        }
        listener.close();
        try {
            acceptor.join(MAX_WAIT_MILLIS);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
