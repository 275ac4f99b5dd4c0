// Name tables of the diagnostic hints. Byte-keyed tables are 256-slot arrays so
// a lookup is one index; a slot without a name is undefined.

function byteTable(entries: ReadonlyArray<readonly [number, string]>): ReadonlyArray<string | undefined> {
  const t: Array<string | undefined> = new Array(256).fill(undefined);
  for (const [k, v] of entries) t[k] = v;
  return t;
}

/** OBD-II modes (service ids 0x01-0x0A). */
export const obdModeNames = byteTable([
  [0x01, "Show current data"],
  [0x02, "Show freeze frame data"],
  [0x03, "Show stored DTCs"],
  [0x04, "Clear DTCs and stored values"],
  [0x05, "Test results, oxygen sensor monitoring"],
  [0x06, "Test results, other monitoring"],
  [0x07, "Show pending DTCs"],
  [0x08, "Control on-board system"],
  [0x09, "Request vehicle information"],
  [0x0a, "Permanent DTCs"],
]);

/** Mode 0x01 PIDs. */
export const obdMode01PidNames = byteTable([
  [0x00, "PIDs supported [01-20]"],
  [0x01, "Monitor status since DTCs cleared"],
  [0x02, "Freeze DTC"],
  [0x03, "Fuel system status"],
  [0x04, "Calculated engine load"],
  [0x05, "Engine coolant temperature"],
  [0x06, "Short term fuel trim - Bank 1"],
  [0x07, "Long term fuel trim - Bank 1"],
  [0x08, "Short term fuel trim - Bank 2"],
  [0x09, "Long term fuel trim - Bank 2"],
  [0x0a, "Fuel pressure"],
  [0x0b, "Intake manifold absolute pressure"],
  [0x0c, "Engine RPM"],
  [0x0d, "Vehicle speed"],
  [0x0e, "Timing advance"],
  [0x0f, "Intake air temperature"],
  [0x10, "MAF air flow rate"],
  [0x11, "Throttle position"],
  [0x12, "Commanded secondary air status"],
  [0x13, "Oxygen sensors present (2 banks)"],
  [0x14, "Oxygen Sensor 1 - Bank 1"],
  [0x15, "Oxygen Sensor 2 - Bank 1"],
  [0x16, "Oxygen Sensor 3 - Bank 1"],
  [0x17, "Oxygen Sensor 4 - Bank 1"],
  [0x18, "Oxygen Sensor 1 - Bank 2"],
  [0x19, "Oxygen Sensor 2 - Bank 2"],
  [0x1a, "Oxygen Sensor 3 - Bank 2"],
  [0x1b, "Oxygen Sensor 4 - Bank 2"],
  [0x1c, "OBD standards this vehicle conforms to"],
  [0x1d, "Oxygen sensors present (4 banks)"],
  [0x1e, "Auxiliary input status"],
  [0x1f, "Run time since engine start"],
  [0x20, "PIDs supported [21-40]"],
  [0x21, "Distance traveled with MIL on"],
  [0x22, "Fuel Rail Pressure (relative)"],
  [0x23, "Fuel Rail Gauge Pressure (diesel)"],
  [0x24, "Oxygen Sensor 1 - Equivalence Ratio"],
  [0x2f, "Fuel Tank Level Input"],
  [0x30, "Warm-ups since codes cleared"],
  [0x31, "Distance traveled since codes cleared"],
  [0x32, "Evap. System Vapor Pressure"],
  [0x33, "Absolute Barometric Pressure"],
  [0x40, "PIDs supported [41-60]"],
  [0x42, "Control module voltage"],
  [0x43, "Absolute load value"],
  [0x44, "Fuel\u2013Air commanded equivalence ratio"],
  [0x45, "Relative throttle position"],
  [0x46, "Ambient air temperature"],
  [0x47, "Absolute throttle position B"],
  [0x49, "Accelerator pedal position D"],
  [0x4a, "Accelerator pedal position E"],
  [0x4c, "Commanded throttle actuator"],
  [0x4d, "Time run with MIL on"],
  [0x4e, "Time since trouble codes cleared"],
  [0x51, "Fuel Type"],
  [0x52, "Ethanol fuel %"],
  [0x5c, "Engine oil temperature"],
  [0x5e, "Engine fuel rate"],
  [0x60, "PIDs supported [61-80]"],
  [0x61, "Driver's demand engine torque"],
  [0x62, "Actual engine torque"],
  [0x63, "Engine reference torque"],
  [0x64, "Engine percent torque data"],
  [0x66, "Mass air flow sensor"],
  [0x67, "Engine coolant temperature"],
  [0x68, "Intake air temperature sensor"],
  [0x80, "PIDs supported [81-A0]"],
  [0xa0, "PIDs supported [A1-C0]"],
  [0xc0, "PIDs supported [C1-E0]"],
]);

/** Mode 0x09 PIDs. */
export const obdMode09PidNames = byteTable([
  [0x00, "Mode 09 supported PIDs"],
  [0x01, "VIN Message Count"],
  [0x02, "Vehicle Identification Number (VIN)"],
  [0x03, "Calibration ID message count"],
  [0x04, "Calibration ID"],
  [0x05, "Calibration verification numbers count"],
  [0x06, "Calibration Verification Numbers"],
  [0x07, "In-use performance tracking count"],
  [0x08, "In-use performance tracking"],
  [0x09, "ECU name message count"],
  [0x0a, "ECU name"],
  [0x0b, "In-use performance tracking (compression)"],
]);

/** UDS (ISO 14229) services. */
export const udsServiceNames = byteTable([
  [0x10, "Diagnostic Session Control"],
  [0x11, "ECU Reset"],
  [0x14, "Clear Diagnostic Information"],
  [0x19, "Read DTC Information"],
  [0x22, "Read Data By Identifier"],
  [0x23, "Read Memory By Address"],
  [0x24, "Read Scaling Data By Identifier"],
  [0x27, "Security Access"],
  [0x28, "Communication Control"],
  [0x29, "Authentication"],
  [0x2a, "Read Data By Periodic Identifier"],
  [0x2c, "Dynamically Define Data Identifier"],
  [0x2e, "Write Data By Identifier"],
  [0x2f, "Input Output Control By Identifier"],
  [0x31, "Routine Control"],
  [0x34, "Request Download"],
  [0x35, "Request Upload"],
  [0x36, "Transfer Data"],
  [0x37, "Request Transfer Exit"],
  [0x38, "Request File Transfer"],
  [0x3d, "Write Memory By Address"],
  [0x3e, "Tester Present"],
  [0x83, "Access Timing Parameter"],
  [0x84, "Secured Data Transmission"],
  [0x85, "Control DTC Setting"],
  [0x86, "Response On Event"],
  [0x87, "Link Control"],
]);

/** KWP2000 (ISO 14230) services. */
export const kwpServiceNames = byteTable([
  [0x10, "Start Diagnostic Session"],
  [0x11, "ECU Reset"],
  [0x12, "Read Freeze Frame Data"],
  [0x13, "Read Diagnostic Trouble Codes"],
  [0x14, "Clear Diagnostic Information"],
  [0x17, "Read Status of DTCs"],
  [0x18, "Read DTC by Status"],
  [0x1a, "Read ECU Identification"],
  [0x20, "Stop Diagnostic Session"],
  [0x21, "Read Data By Local Identifier"],
  [0x22, "Read Data By Common Identifier"],
  [0x23, "Read Memory By Address"],
  [0x26, "Set Data Rates"],
  [0x27, "Security Access"],
  [0x28, "Disable Normal Message Transmission"],
  [0x29, "Enable Normal Message Transmission"],
  [0x2c, "Dynamically Define Local Identifier"],
  [0x2e, "Write Data By Common Identifier"],
  [0x2f, "Input Output Control By Common Identifier"],
  [0x30, "Input Output Control By Local Identifier"],
  [0x31, "Start Routine By Local Identifier"],
  [0x32, "Stop Routine By Local Identifier"],
  [0x33, "Request Routine Results By Local Identifier"],
  [0x34, "Request Download"],
  [0x35, "Request Upload"],
  [0x36, "Transfer Data"],
  [0x37, "Request Transfer Exit"],
  [0x38, "Start Routine By Address"],
  [0x39, "Stop Routine By Address"],
  [0x3a, "Request Routine Results By Address"],
  [0x3b, "Write Data By Local Identifier"],
  [0x3d, "Write Memory By Address"],
  [0x3e, "Tester Present"],
  [0x81, "Start Communication"],
  [0x82, "Stop Communication"],
  [0x83, "Access Timing Parameters"],
]);

/** KWP ECU identification options (service 0x1A). */
export const kwpIdentificationNames = byteTable([[0x90, "Vehicle Identification Number (VIN)"]]);

/** Negative response codes. */
export const nrcNames = byteTable([
  [0x10, "General reject"],
  [0x11, "Service not supported"],
  [0x12, "Sub-function not supported"],
  [0x13, "Incorrect message length or invalid format"],
  [0x14, "Response too long"],
  [0x21, "Busy - repeat request"],
  [0x22, "Conditions not correct"],
  [0x24, "Request sequence error"],
  [0x25, "No response from subnet component"],
  [0x26, "Failure prevents execution"],
  [0x31, "Request out of range"],
  [0x33, "Security access denied"],
  [0x35, "Invalid key"],
  [0x36, "Exceeded number of attempts"],
  [0x37, "Required time delay not expired"],
  [0x70, "Upload/download not accepted"],
  [0x71, "Transfer data suspended"],
  [0x72, "General programming failure"],
  [0x73, "Wrong block sequence counter"],
  [0x78, "Request correctly received - response pending"],
  [0x7e, "Sub-function not supported in active session"],
  [0x7f, "Service not supported in active session"],
]);

/** Diagnostic sessions (0x10), keyed by the sub-function without bit 7. */
export const udsSessionNames = byteTable([
  [0x01, "Default Session"],
  [0x02, "Programming Session"],
  [0x03, "Extended Diagnostic Session"],
  [0x04, "Safety System Diagnostic Session"],
]);

/** Reset types (0x11). */
export const udsResetNames = byteTable([
  [0x01, "Hard Reset"],
  [0x02, "Key Off On Reset"],
  [0x03, "Soft Reset"],
  [0x04, "Enable Rapid Power Shutdown"],
  [0x05, "Disable Rapid Power Shutdown"],
]);

/** Communication control (0x28). */
export const udsCommControlNames = byteTable([
  [0x00, "Enable RX and TX"],
  [0x01, "Enable RX, Disable TX"],
  [0x02, "Disable RX, Enable TX"],
  [0x03, "Disable RX and TX"],
]);

/** Dynamically define data identifier (0x2C). */
export const udsDynamicDefineNames = byteTable([
  [0x01, "Define By Identifier"],
  [0x02, "Define By Memory Address"],
  [0x03, "Clear Dynamically Defined DID"],
]);

/** Routine control (0x31). */
export const udsRoutineControlNames = byteTable([
  [0x01, "Start Routine"],
  [0x02, "Stop Routine"],
  [0x03, "Request Routine Results"],
]);

/** DTC setting (0x85). */
export const udsDtcSettingNames = byteTable([
  [0x01, "DTC Setting On"],
  [0x02, "DTC Setting Off"],
]);

/** DTC report types (0x19). */
export const udsDtcReportTypeNames = byteTable([
  [0x01, "Report Number of DTC by Status Mask"],
  [0x02, "Report DTC by Status Mask"],
  [0x03, "Report DTC Snapshot Identification"],
  [0x04, "Report DTC Snapshot Record by DTC Number"],
  [0x05, "Report DTC Stored Data by Record Number"],
  [0x06, "Report DTC Extended Data Record by DTC Number"],
  [0x07, "Report Number of DTC by Severity Mask"],
  [0x08, "Report DTC by Severity Mask"],
  [0x09, "Report Severity Information of DTC"],
  [0x0a, "Report Supported DTC"],
  [0x0b, "Report First Test Failed DTC"],
  [0x0c, "Report First Confirmed DTC"],
  [0x0d, "Report Most Recent Test Failed DTC"],
  [0x0e, "Report Most Recent Confirmed DTC"],
  [0x0f, "Report Mirror Memory DTC by Status Mask"],
  [0x10, "Report Mirror Memory DTC Extended Data Record"],
  [0x11, "Report Number of Mirror Memory DTC by Status Mask"],
  [0x12, "Report Number of Emissions OBD DTC by Status Mask"],
  [0x13, "Report Emissions OBD DTC by Status Mask"],
  [0x14, "Report DTC Fault Detection Counter"],
  [0x15, "Report DTC with Permanent Status"],
]);

/** Data identifiers (services 0x22, 0x2E, 0x2C). */
export const didNames: ReadonlyMap<number, string> = new Map([
  [0xf100, "Active Diagnostic Session"],
  [0xf101, "ECU Voltage"],
  [0xf110, "VIN (Data Identifier)"],
  [0xf111, "ECU Manufacturing Date"],
  [0xf112, "ECU Serial Number"],
  [0xf113, "VIN (Original)"],
  [0xf180, "Boot Software Identification"],
  [0xf181, "Application Software Identification"],
  [0xf182, "Application Data Identification"],
  [0xf183, "Boot Software Fingerprint"],
  [0xf184, "Application Software Fingerprint"],
  [0xf185, "Application Data Fingerprint"],
  [0xf186, "Active Diagnostic Session"],
  [0xf187, "Vehicle Manufacturer Spare Part Number"],
  [0xf188, "Vehicle Manufacturer ECU Software Number"],
  [0xf189, "Vehicle Manufacturer ECU Software Version Number"],
  [0xf18a, "System Supplier Identifier"],
  [0xf18b, "ECU Manufacturing Date"],
  [0xf18c, "ECU Serial Number"],
  [0xf18e, "Vehicle Identification Number"],
  [0xf190, "VIN"],
  [0xf191, "Vehicle Manufacturer ECU Hardware Number"],
  [0xf192, "System Supplier ECU Hardware Number"],
  [0xf193, "System Supplier ECU Hardware Version Number"],
  [0xf194, "System Supplier ECU Software Number"],
  [0xf195, "System Supplier ECU Software Version Number"],
  [0xf196, "Exhaust Regulation Or Type Approval Number"],
  [0xf197, "System Name Or Engine Type"],
  [0xf198, "Repair Shop Code Or Tester Serial Number"],
  [0xf199, "Programming Date"],
  [0xf19a, "Calibration Repair Shop Code"],
  [0xf19b, "Calibration Date"],
  [0xf19c, "Calibration Equipment Software Number"],
  [0xf19d, "ECU Installation Date"],
  [0xf19e, "ODX File Identifier"],
  [0xf19f, "ODX File Version"],
]);
