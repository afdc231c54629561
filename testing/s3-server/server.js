// An S3-compatible fake (s3rver) for the object-storage tests and benchmark: it listens on
// 127.0.0.1 on a free port, keeps its objects in the folder given as the first argument, creates
// the buckets named by the other arguments, prints "PORT <n>" on its standard output once it is
// ready, and ends when its standard input closes.
//
// Requests are addressed virtual-host style ("<bucket>.s3.<region>.amazonaws.com", as the test
// TLS front relays them). s3rver knows the access key "S3RVER"; it does not check version 4
// signatures itself (the signing tests compare them with independent signers).
"use strict";
const S3rver = require("s3rver");

const [directory, ...buckets] = process.argv.slice(2);
if (!directory) {
  process.stderr.write("usage: node server.js <directory> <bucket>...\n");
  process.exit(2);
}

const server = new S3rver({
  address: "127.0.0.1",
  port: 0,
  silent: true,
  directory,
  configureBuckets: buckets.map((name) => ({ name })),
});

server.run().then(
  (address) => {
    process.stdout.write(`PORT ${address.port}\n`);
  },
  (error) => {
    process.stderr.write(`s3rver did not start: ${error}\n`);
    process.exit(1);
  },
);

process.stdin.on("end", () => server.close().then(() => process.exit(0)));
process.stdin.resume();
