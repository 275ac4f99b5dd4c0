// The built-in example log: a CL1000 text with CRLF line ends. It shows an
// OBD-II request on the functional address, a switch to the extended
// diagnostic session, a VIN read in three ISO-TP frames, a KWP
// StartCommunication and six request/response pairs of the example
// plug-in's carrier service 0xB2.

/** Display name of the example log. */
export const EXAMPLE_LOG_NAME = "Quorvane Example Log";

const lines = [
  "# Logger type: CAN-Logger-App",
  "# HW rev: 1.0",
  "# FW rev: 1.0",
  "# Logger ID: demo0001",
  "# Session No.: 1",
  "# Split No.: 1",
  "# Time: 20251220T113000",
  '# Value separator: ";"',
  "# Time format: 4",
  '# Time separator: ""',
  '# Time separator ms: ""',
  '# Date separator: ""',
  '# Time and date separator: "T"',
  "# Bit-rate: 500000",
  "# Silent mode: false",
  "# Cyclic mode: false",
  "Timestamp;Type;ID;Data",
  "01T000000000;0;7df;02010c0000000000",
  "01T000000050;0;7e8;04410c2ee0000000",
  "01T000000100;0;7e1;0210030000000000",
  "01T000000150;0;7e9;065003003201f400",
  "01T000000200;0;7e1;0322f19000000000",
  "01T000000250;0;7e9;101462f190574241",
  "01T000000300;0;7e9;2144503535353545",
  "01T000000350;0;7e9;2231323334353637",
  "01T000000400;0;720;0281000000000000",
  "01T000000450;0;728;06c1001234567800",
  "01T000000500;0;730;02b2010000000000",
  "01T000000550;0;738;07f20101052a4454",
  "01T000000600;0;730;04b2021234000000",
  "01T000000650;0;738;06f202123400c800",
  "01T000000700;0;730;06b203123400fa00",
  "01T000000750;0;738;03f2030000000000",
  "01T000000800;0;730;07b2040bb819640a",
  "01T000000850;0;738;04f204a102000000",
  "01T000000900;0;730;04b205a102000000",
  "01T000000950;0;738;03f2050100000000",
  "01T000001000;0;730;03b2060200000000",
  "01T000001050;0;738;06f2060264322a00",
];

export const exampleLog = lines.join("\r\n") + "\r\n";
