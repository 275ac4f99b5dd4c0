// The catalogue built into the program: common source addresses and the
// parameter groups most traces carry. Catalogue files extend or override it.

import type { J1939Catalog, J1939FieldDef, J1939PgnEntry } from "./types";

const ADDRESSES: ReadonlyArray<readonly [number, string]> = [
  [0x00, "Engine #1"],
  [0x01, "Engine #2"],
  [0x02, "Turbocharger"],
  [0x03, "Transmission #1"],
  [0x04, "Transmission #2"],
  [0x05, "Shift Console - Primary"],
  [0x06, "Shift Console - Secondary"],
  [0x07, "Power TakeOff - (Main or Rear)"],
  [0x08, "Axle - Steering"],
  [0x09, "Axle - Drive #1"],
  [0x0a, "Axle - Drive #2"],
  [0x0b, "Brakes - System Controller"],
  [0x0c, "Brakes - Steer Axle"],
  [0x0d, "Brakes - Drive Axle #1"],
  [0x0e, "Brakes - Drive Axle #2"],
  [0x0f, "Retarder - Engine"],
  [0x10, "Retarder - Driveline"],
  [0x11, "Cruise Control"],
  [0x12, "Fuel System"],
  [0x13, "Steering Controller"],
  [0x14, "Suspension - Steer Axle"],
  [0x15, "Suspension - Drive Axle #1"],
  [0x16, "Suspension - Drive Axle #2"],
  [0x17, "Instrument Cluster #1"],
  [0x18, "Trip Recorder"],
  [0x19, "Passenger-Operator Climate Control #1"],
  [0x1a, "Alternator/Electrical Charging System"],
  [0x1b, "Aerodynamic Control"],
  [0x1c, "Vehicle Navigation"],
  [0x1d, "Vehicle Security"],
  [0x1e, "Electrical System"],
  [0x1f, "Starter System"],
  [0x20, "Tractor-Trailer Bridge #1"],
  [0x21, "Body Controller"],
  [0x22, "Auxiliary Valve Control or Engine Air System Valve Control"],
  [0x23, "Hitch Control"],
  [0x24, "Power TakeOff (Front or Secondary)"],
  [0x25, "Off Vehicle Gateway"],
  [0x26, "Virtual Terminal (in cab)"],
  [0x27, "Management Computer #1"],
  [0x28, "Cab Display #1"],
  [0x29, "Retarder, Exhaust, Engine #1"],
  [0x2a, "Headway Controller"],
  [0x2b, "On-Board Diagnostic Unit"],
  [0x2c, "Retarder, Exhaust, Engine #2"],
  [0x2d, "Endurance Braking System"],
  [0x2e, "Hydraulic Pump Controller"],
  [0x2f, "Suspension - System Controller #1"],
  [0x30, "Pneumatic - System Controller"],
  [0x31, "Cab Controller - Primary"],
  [0x32, "Cab Controller - Secondary"],
  [0x33, "Tire Pressure Controller"],
  [0x34, "Ignition Control Module #1"],
  [0x35, "Ignition Control Module #2"],
  [0x36, "Seat Control #1"],
  [0x37, "Lighting - Operator Controls"],
  [0x38, "Rear Axle Steering Controller #1"],
  [0x39, "Water Pump Controller"],
  [0x3a, "Passenger-Operator Climate Control #2"],
  [0x3b, "Transmission Display - Primary"],
  [0x3c, "Transmission Display - Secondary"],
  [0x3d, "Exhaust Emission Controller"],
  [0x3e, "Vehicle Dynamic Stability Controller"],
  [0x3f, "Oil Sensor"],
  [0x40, "Suspension - System Controller #2"],
  [0x41, "Information System Controller #1"],
  [0x42, "Ramp Control"],
  [0x43, "Clutch/Converter Unit"],
  [0x44, "Auxiliary Heater #1"],
  [0x45, "Auxiliary Heater #2"],
  [0x46, "Engine Valve Controller"],
  [0x47, "Chassis Controller #1"],
  [0x48, "Chassis Controller #2"],
  [0x49, "Propulsion Battery Charger"],
  [0x4a, "Communications Unit, Cellular"],
  [0x4b, "Communications Unit, Satellite"],
  [0x4c, "Communications Unit, Radio"],
  [0x4d, "Steering Column Unit"],
  [0x4e, "Fan Drive Controller"],
  [0x4f, "Seat Control #2"],
  [0x50, "Parking Brake Controller"],
  [0x51, "Aftertreatment #1 System Gas Intake"],
  [0x52, "Aftertreatment #1 System Gas Outlet"],
  [0x53, "Safety Restraint System"],
  [0x54, "Cab Display #2"],
  [0x55, "Diesel Particulate Filter Controller"],
  [0x56, "Aftertreatment #2 System Gas Intake"],
  [0x57, "Aftertreatment #2 System Gas Outlet"],
  [0x58, "Safety Restraint System #2"],
  [0x59, "Atmospheric Sensor"],
  [0xf7, "Auxiliary Power Unit (APU) #1"],
  [0xf8, "File Server / Printer"],
  [0xf9, "Off Board Diagnostic-Service Tool #1"],
  [0xfa, "Off Board Diagnostic-Service Tool #2"],
  [0xfb, "On-Board Data Logger"],
  [0xfc, "Reserved for Experimental Use"],
  [0xfd, "Reserved for OEM"],
  [0xfe, "Null Address"],
  [0xff, "All"],
];

function num(
  spn: number,
  name: string,
  startBit: number,
  length: number,
  resolution: number,
  offset: number,
  units: string,
): J1939FieldDef {
  return { spn, name, startBit, length, resolution, offset, units, type: "number" };
}

const PGNS: ReadonlyArray<readonly [number, J1939PgnEntry]> = [
  [0x0e800, { label: "ACK", name: "Acknowledgement" }],
  [0x0ea00, { label: "RQST", name: "Request" }],
  [0x0eb00, { label: "TP.DT", name: "Transport Protocol, Data Transfer" }],
  [0x0ec00, { label: "TP.CM", name: "Transport Protocol, Connection Management" }],
  [
    0x0ee00,
    {
      label: "ACL",
      name: "Address Claimed / Cannot Claim Address",
      fields: [{ spn: 2848, name: "Controller Application NAME", type: "name64" }],
    },
  ],
  [0x0f001, { label: "EBC1", name: "Electronic Brake Controller 1" }],
  [
    0x0f003,
    {
      label: "EEC2",
      name: "Electronic Engine Controller 2",
      fields: [
        num(91, "Accelerator Pedal Position 1", 8, 8, 0.4, 0, "%"),
        num(92, "Engine Percent Load At Current Speed", 16, 8, 1, 0, "%"),
        num(974, "Remote Accelerator Pedal Position", 24, 8, 0.4, 0, "%"),
      ],
    },
  ],
  [
    0x0f004,
    {
      label: "EEC1",
      name: "Electronic Engine Controller 1",
      fields: [
        num(190, "Engine Speed", 24, 16, 0.125, 0, "rpm"),
        num(513, "Actual Engine - Percent Torque", 16, 8, 1, -125, "%"),
      ],
    },
  ],
  [0x0f005, { label: "ETC2", name: "Electronic Transmission Controller 2" }],
  [0x0f006, { label: "EAC1", name: "Electronic Axle Controller 1" }],
  [0x0fdc5, { label: "ECUID", name: "ECU Identification", text: { fieldName: "ECU ID", split: "asterisk" } }],
  [0x0feaa, { label: "AF2", name: "Alternate Fuel 2" }],
  [0x0feca, { label: "DM1", name: "Active Diagnostic Trouble Codes" }],
  [0x0fecb, { label: "DM2", name: "Previously Active Diagnostic Trouble Codes" }],
  [0x0fecc, { label: "DM3", name: "Diagnostic Data Clear/Reset For Previously Active DTCs" }],
  [0x0fed8, { label: "CA", name: "Commanded Address" }],
  [0x0feda, { label: "SOFT", name: "Software Identification", text: { fieldName: "Software ID", split: "asterisk" } }],
  [
    0x0fee0,
    { label: "VD", name: "Vehicle Distance", fields: [num(245, "Total Vehicle Distance", 32, 32, 0.125, 0, "km")] },
  ],
  [0x0feeb, { label: "CI", name: "Component Identification", text: { fieldName: "Component ID", split: "asterisk" } }],
  [0x0feec, { label: "VI", name: "Vehicle Identification", text: { fieldName: "VIN", split: "null" } }],
  [
    0x0feee,
    {
      label: "ET1",
      name: "Engine Temperature 1",
      fields: [
        num(110, "Engine Coolant Temperature", 0, 8, 1, -40, "deg C"),
        num(174, "Fuel Temperature", 8, 8, 1, -40, "deg C"),
        num(175, "Engine Oil Temperature 1", 16, 16, 0.03125, -273, "deg C"),
      ],
    },
  ],
  [
    0x0feef,
    {
      label: "EFL/P1",
      name: "Engine Fluid Level/Pressure 1",
      fields: [num(100, "Engine Oil Pressure", 24, 8, 4, 0, "kPa")],
    },
  ],
  [
    0x0fef1,
    {
      label: "CCVS1",
      name: "Cruise Control/Vehicle Speed 1",
      fields: [num(84, "Wheel-Based Vehicle Speed", 8, 16, 0.00390625, 0, "km/h")],
    },
  ],
  [0x0fef2, { label: "LFE1", name: "Fuel Economy (Liquid)" }],
  [0x0fef5, { label: "AMB", name: "Ambient Conditions" }],
  [
    0x0fef7,
    {
      label: "VEP1",
      name: "Vehicle Electrical Power 1",
      fields: [num(168, "Battery Potential / Power Input 1", 32, 16, 0.05, 0, "V")],
    },
  ],
];

function copyEntry(entry: J1939PgnEntry): J1939PgnEntry {
  const copy: J1939PgnEntry = { name: entry.name };
  if (entry.label !== undefined) copy.label = entry.label;
  if (entry.fields) copy.fields = entry.fields.map((f) => ({ ...f }));
  if (entry.text) copy.text = { ...entry.text };
  return copy;
}

/** A fresh, independent copy of the built-in catalogue (field lists copied too). */
export function builtinJ1939Catalog(): J1939Catalog {
  return {
    addresses: new Map(ADDRESSES),
    pgns: new Map(PGNS.map(([pgn, entry]) => [pgn, copyEntry(entry)])),
  };
}

/** Number of built-in source addresses and parameter groups. */
export const BUILTIN_ADDRESS_COUNT = ADDRESSES.length;
export const BUILTIN_PGN_COUNT = PGNS.length;
