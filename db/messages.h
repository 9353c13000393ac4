// The data-access layer's own texts, in Portuguese, in one place. Each reads
// as "what we were doing" or as the reason after it; what the server or the
// client library says is never translated. Values that came from a file or a
// key pass through db::printable before they get here.
#pragma once

#include <string>
#include <string_view>

#include "platform/platform.h"

namespace db::msg {

inline constexpr std::string_view kOutOfMemory = "memória insuficiente";
inline constexpr std::string_view kRefusedByLibrary = "recusado pela biblioteca cliente";
inline constexpr std::string_view kNotConnected = "sem conexão aberta";
inline constexpr std::string_view kQueryNotOpen = "a consulta não está aberta";
inline constexpr std::string_view kNoResult = "o comando não devolveu resultado";
inline constexpr std::string_view kNoCurrentRow = "nenhuma linha atual";
inline constexpr std::string_view kParamIndexOutOfRange = "índice de parâmetro fora do intervalo";
inline constexpr std::string_view kFieldIndexOutOfRange = "índice de campo fora do intervalo";

inline std::string connectingTo(std::string_view label) { return "conectando à " + std::string(label); }
inline std::string checkingConnection(std::string_view label) {
  return "verificando a conexão com " + std::string(label);
}
inline std::string settingOptions(std::string_view doing) {
  return std::string(doing) + ": definindo as opções da conexão";
}
inline std::string settingAutocommit(std::string_view label) { return std::string(label) + ": definindo o autocommit"; }
inline std::string committing(std::string_view label) { return std::string(label) + ": confirmando a transação"; }
inline std::string readingCapabilities(std::string_view label) {
  return std::string(label) + ": lendo as capacidades do servidor";
}
inline std::string paramNotFound(std::string_view name) {
  return "parâmetro '" + std::string(name) + "' não encontrado";
}
inline std::string fieldNotFound(std::string_view name) { return "campo '" + std::string(name) + "' não encontrado"; }
inline std::string recordOutOfRange(int recNo) { return "registro " + std::to_string(recNo) + " fora do intervalo"; }
inline std::string markerChangesKind(std::string_view name) {
  return "o marcador :" + std::string(name) + " muda de tipo entre as linhas";
}
inline std::string notANumber(std::string_view column, std::string_view value) {
  return "coluna " + std::string(column) + ": '" + std::string(value) + "' não é um número";
}
inline std::string notADateTime(std::string_view column, std::string_view value) {
  return "coluna " + std::string(column) + ": '" + std::string(value) + "' não é uma data-hora";
}

// The settings file (`path` already printable).
inline std::string settingsFile(std::string_view path) { return "arquivo de configuração " + std::string(path); }
inline std::string settingsLine(std::string_view path, int line) {
  return settingsFile(path) + ", linha " + std::to_string(line);
}
inline constexpr std::string_view kMissing = "não existe";
inline constexpr std::string_view kCancelled = "conexão interrompida pelo operador";
inline std::string whereSettingsGo() {
  return "crie-o nesse caminho a partir do exemplo replicador.cnf.example (em " +
         std::string(platform::exampleSettingsPlace()) +
         "), com os grupos "
         "[central] e [juazeiro], ou indique outro arquivo com --config ou a variável REPLICADOR_CONFIG";
}
inline constexpr std::string_view kIsAFolder = "é uma pasta, não um arquivo";
inline constexpr std::string_view kNotReadable = "sem permissão de leitura";
inline constexpr std::string_view kNotARegularFile =
    "não é um arquivo comum (um FIFO, um dispositivo ou um link para um deles): "
    "use um arquivo de texto";
inline std::string tooBig(std::size_t limit) {
  return "tem mais de " + std::to_string(limit / 1000) + " kB: um arquivo de configuração tem poucas linhas";
}
inline constexpr std::string_view kNulByte =
    "tem um byte nulo (0x00): a biblioteca cliente leria o valor só até ele; apague-o";
inline std::string lineTooLong(std::size_t limit) {
  return "linha com mais de " + std::to_string(limit) +
         " caracteres: a biblioteca cliente a leria em pedaços; encurte-a";
}
inline constexpr std::string_view kOutsideAGroup = "opção antes de qualquer [grupo]";
inline constexpr std::string_view kUnclosedGroup = "falta o ']' do nome do grupo";
inline constexpr std::string_view kCopyingSettings =
    "passando à biblioteca cliente as opções lidas do arquivo de configuração";
inline std::string includesItself(std::string_view included) {
  return "inclui " + std::string(included) + ", que volta a incluir este arquivo";
}
// `group` printable; `nearest` a valid group, or empty.
inline std::string unknownGroup(std::string_view group, std::string_view nearest) {
  std::string out = "grupo [" + std::string(group) +
                    "] desconhecido: os grupos são [central], [juazeiro], [filial-NOME] (NOME de letras sem "
                    "acento, dígitos e '-'; o nome com acentos vai em nome=) e os da biblioteca cliente "
                    "([client], [client-server], [client-mariadb])";
  if (!nearest.empty()) out += "; quis dizer [" + std::string(nearest) + "]?";
  else out += "; para uma filial, escreva [filial-NOME], como [filial-sobral]";
  return out;
}
// Where each group is written (settingsLine), its group and its name.
inline std::string sameBranchName(std::string_view atA, std::string_view groupA, std::string_view nameA,
                                  std::string_view atB, std::string_view groupB, std::string_view nameB) {
  return std::string(atA) + ": o grupo [" + std::string(groupA) + "] (filial " + std::string(nameA) + ") e o grupo [" +
         std::string(groupB) + "] (filial " + std::string(nameB) + ", " + std::string(atB) +
         ") têm o mesmo nome, sem diferença de maiúsculas nem de acentos: --branch e as caixas não os separam; "
         "mude o nome do grupo ou o nome= de um deles";
}
inline std::string passwordReadableByOthers(std::string_view path) {
  return settingsFile(path) +
         " guarda uma senha mas pode ser lido por outros usuários; "
         "restrinja-o com: " +
         platform::restrictCommand(std::string(path));
}
inline std::string groupMissing(std::string_view path, std::string_view group) {
  return settingsFile(path) + ": falta o grupo [" + std::string(group) +
         "] (o nome precisa ser exatamente este, com as mesmas maiúsculas e minúsculas)";
}
inline std::string badPort(std::string_view path, std::string_view group, std::string_view value) {
  return settingsFile(path) + ": grupo [" + std::string(group) + "]: port=\"" + std::string(value) +
         "\" não é um número de porta de 1 a 65535";
}
inline std::string badTimeout(std::string_view path, std::string_view group, std::string_view key,
                              std::string_view value) {
  return settingsFile(path) + ": grupo [" + std::string(group) + "]: " + std::string(key) + "=\"" + std::string(value) +
         "\" não é um número de segundos de 1 a 86400";
}
inline std::string badWaits(std::string_view path, std::string_view group, std::string_view value) {
  return settingsFile(path) + ": grupo [" + std::string(group) + "]: reconnect-waits=\"" + std::string(value) +
         "\" não é uma lista de até 10 esperas em segundos (0 a 3600) separadas por "
         "vírgula, como 2,10,30";
}
// What to do when a connection could not be made: `where` names the group
// and the file ("grupo [central] de /caminho/replicador.cnf"); values printable.
inline std::string wrongPassword(std::string_view user, std::string_view where) {
  return "o servidor recusou o usuário \"" + std::string(user) +
         "\" com a senha dada (ou esse usuário não pode entrar desta máquina): confira user e password no " +
         std::string(where);
}
inline std::string noDatabaseRight(std::string_view user, std::string_view database, std::string_view where) {
  return "o usuário \"" + std::string(user) + "\" não tem acesso ao banco \"" + std::string(database) +
         "\": confira user e database no " + std::string(where) +
         ", ou peça ao administrador do servidor o acesso (GRANT)";
}
inline std::string unknownDatabase(std::string_view database, std::string_view where) {
  return "o servidor não tem o banco \"" + std::string(database) + "\": confira database no " + std::string(where);
}
inline std::string nothingListening(std::string_view host, std::string_view port, std::string_view where) {
  return "nada atende em " + std::string(host) + ", porta " + std::string(port) +
         ": o servidor pode estar parado, ou a porta está errada; confira host e port no " + std::string(where);
}
inline std::string noLocalServer(std::string_view where) {
  return "nenhum servidor atende no soquete local desta máquina (não há host no " + std::string(where) +
         "): o servidor local pode estar parado; para um servidor em outra máquina, escreva host e port nesse grupo";
}
inline std::string unknownHost(std::string_view host, std::string_view where) {
  return "o nome \"" + std::string(host) + "\" não foi encontrado na rede: confira host no " + std::string(where);
}
inline std::string closedEarly(std::string_view host, std::string_view port, std::string_view where) {
  return std::string(host) + ", porta " + std::string(port) +
         ", fechou a conexão antes de se apresentar: a porta pode não ser a de um servidor MariaDB ou MySQL, ou o "
         "servidor recusa esta máquina; confira host e port no " +
         std::string(where);
}
inline std::string noAnswer(std::string_view host, std::string_view port, unsigned seconds, std::string_view where) {
  return std::string(host) + ", porta " + std::string(port) + ", não respondeu em " + std::to_string(seconds) +
         " s: a rede ou um firewall pode estar bloqueando, o servidor pode estar sobrecarregado, ou a porta não é a "
         "de um servidor MariaDB ou MySQL; confira host e port no " +
         std::string(where) + " (connect-timeout dá mais tempo)";
}
inline std::string lockedBy(unsigned seconds) {
  return "a tabela ou as linhas do produto estão travadas por outra sessão (esperou " + std::to_string(seconds) + " s)";
}
inline std::string badCompress(std::string_view path, std::string_view group, std::string_view value) {
  return settingsFile(path) + ": grupo [" + std::string(group) + "]: compress=\"" + std::string(value) +
         "\" não é ligado (1, on, true, yes) nem desligado (0, off, false, no)";
}
inline std::string compressionNotOff(std::string_view path) {
  return settingsFile(path) + " desliga a compressão mas a biblioteca cliente a ligou; conexão recusada";
}
inline std::string tlsMissing(std::string_view key) {
  return "o arquivo de configuração pede TLS (" + std::string(key) +
         ") mas a conexão foi feita sem TLS; conexão recusada";
}
inline std::string verificationMissing(std::string_view key) {
  return "o arquivo de configuração pede a verificação do certificado do servidor (" + std::string(key) +
         ") mas a biblioteca cliente não a ativou; escreva " + std::string(key) + "=1";
}

}  // namespace db::msg
